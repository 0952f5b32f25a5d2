/*
 * Runs the current GoogleTest test a second time in a child process under `unshare -rn` and tells
 * the caller which side it is on. An environment variable marks the child, which ends the
 * recursion after one level. The parent turns the child's exit code and output into expectations
 * of its own test.
 */
#include "private_network.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace tolva::testing {

namespace {

constexpr char insideVariable[] = "TOLVA_TEST_PRIVATE_NETWORK";

// A new network namespace starts with its loopback interface down. The flags are read first and
// IFF_UP is added, so that the others stay as they are.
bool bringLoopbackUp() {
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

// Appends to `output` and returns the exit code, or -1 if the command could not be started or did
// not exit normally.
int runCommand(std::string const& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  std::array<char, 4096> buffer{};
  while (auto const n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output.append(buffer.data(), n);
  }
  int const status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateNetwork runInPrivateNetwork() {
  if (char const* inside = std::getenv(insideVariable); inside != nullptr && std::string(inside) == "1") {
    EXPECT_TRUE(bringLoopbackUp()) << "cannot bring the loopback interface up";
    return PrivateNetwork::inside;
  }
  std::string probe;
  // Tries a command that does nothing, so a failure here means that no namespace can be made, not
  // that the test failed.
  if (runCommand("unshare -rn true 2>&1", probe) != 0) {
    return PrivateNetwork::unavailable;
  }
  // Null unless a test is running, so this must be called from a test body.
  auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string const filter = std::string(test->test_suite_name()) + "." + test->name();
  std::string output;
  // The child runs this one test, whatever share of the suite the parent process was given.
  int const code = runCommand(std::string("unshare -rn env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ") +
                                  insideVariable + "=1 '" + self +
                                  "' --gtest_filter=" + filter + " 2>&1",
                              output);
  EXPECT_EQ(code, 0) << output;
  // The exit code alone is not enough: a child whose test was skipped also exits with 0, but
  // reports no passed test.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return PrivateNetwork::done;
}

}  // namespace tolva::testing
