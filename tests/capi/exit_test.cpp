// A C program that returns from main while a module runs, without destroying
// its connection, run as a child process again and again against the
// simulated server: the library's exit hook stops the module thread before
// the library's globals go, and the program exits 0 every time.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/sim_server.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace {

using tolva::testing::inheritedEnvironment;
using tolva::testing::runChild;

constexpr int kRuns = 20;

// The program's environment: the sanitizers' leak check is off, since the
// program leaves its connection to the end on purpose.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> entries;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (auto const& text : inheritedEnvironment()) {
    if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = text + ":detect_leaks=0";
    } else {
      entries.push_back(text);
    }
  }
  entries.push_back(asan);
  return entries;
}

TEST(ExitWithModuleRunning, AProgramReturningFromMainWithAModuleRunningExitsCleanly) {
  tolva::sim::SimServer server;
  auto const ports = server.start();
  auto const environment = childEnvironment();
  auto const log = std::filesystem::temp_directory_path() / ("module_left_running_" + std::to_string(::getpid()));
  for (int run = 0; run < kRuns; ++run) {
    auto const outcome =
        runChild({TOLVA_MODULE_LEFT_RUNNING, "127.0.0.1", std::to_string(ports.binmsg)}, environment, log,
                 std::chrono::duration_cast<std::chrono::milliseconds>(tolva::testing::kPatience));
    ASSERT_TRUE(outcome.ended) << "run " << run << " still running\n" << outcome.output << "\n" << outcome.stacks;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "run " << run << " ended by signal "
                                           << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0) << "\n"
                                           << outcome.output;
    ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << "run " << run << "\n" << outcome.output;
    // A sanitizer's report at exit may come too late to change the exit status.
    ASSERT_EQ(outcome.output.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << outcome.output;
    ASSERT_EQ(outcome.output.find("runtime error"), std::string::npos) << "run " << run << "\n" << outcome.output;
  }
  std::filesystem::remove(log);
}

}  // namespace
