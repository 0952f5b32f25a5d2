// A C program whose first connect goes to a port where nothing listens, then
// connects, gets, polls, disconnects, destroys its handle and returns from
// main, run as a child process against the simulated server on each front: on
// the orchestrator's it polls a binary message kernel, whose polls wait in
// fibers. The program ends by itself, 0, before a generous deadline, with no
// sanitizer's report.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/sim_server.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

extern char** environ;

namespace tolva::testing {
namespace {

enum class Front { binmsg, orchestrator };

struct Outcome {
  bool ended = false;  // by itself, before the deadline
  int status = -1;     // the wait status
  std::string output;
  std::string stacks;  // of a program that did not end, when gdb could take them
};

std::string contentsOf(std::filesystem::path const& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Spawns `arguments` (the program looked up on PATH) with standard output and
// error in `log`; -1 when it cannot start.
pid_t spawn(std::vector<std::string> arguments, std::filesystem::path const& log) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The stacks of every thread of a process that hangs, for the failure's text.
std::string stacksOf(pid_t pid, std::filesystem::path const& log) {
  auto const file = log.string() + ".stacks";
  pid_t const gdb = spawn({"gdb", "-q", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"}, file);
  if (gdb < 0) return "(no gdb to take them)";
  int status = 0;
  while (::waitpid(gdb, &status, 0) < 0) {
  }
  auto stacks = contentsOf(file);
  std::filesystem::remove(file);
  return stacks;
}

// Runs the program with its standard output and error in one file; a program
// still running at the deadline is killed.
Outcome runChild(std::vector<std::string> arguments, std::filesystem::path const& log,
                 std::chrono::milliseconds deadline) {
  Outcome outcome;
  pid_t const pid = spawn(std::move(arguments), log);
  if (pid < 0) return outcome;
  // The descriptor of the process becomes readable when it ends.
  int const process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ready{process, POLLIN, 0};
  outcome.ended = process >= 0 && ::poll(&ready, 1, static_cast<int>(deadline.count())) == 1;
  if (!outcome.ended) {
    outcome.stacks = stacksOf(pid, log);
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &outcome.status, 0) < 0) {
  }
  if (process >= 0) ::close(process);
  outcome.output = contentsOf(log);
  return outcome;
}

class RefusedConnectThenExit : public ::testing::TestWithParam<Front> {};

INSTANTIATE_TEST_SUITE_P(Fronts, RefusedConnectThenExit, ::testing::Values(Front::binmsg, Front::orchestrator),
                         [](::testing::TestParamInfo<Front> const& info) {
                           return info.param == Front::binmsg ? "binmsg" : "orchestrator";
                         });

TEST_P(RefusedConnectThenExit, TheProgramEndsByItselfCleanly) {
  sim::SimOptions options;
  // The orchestrator names a binary message kernel for the instrument of this family.
  if (GetParam() == Front::orchestrator) options.orchestrator.front = sim::Front::capnp;
  sim::SimServer server(options);
  auto const ports = server.start();
  auto const port = GetParam() == Front::binmsg ? ports.binmsg : ports.orchestrator;
  auto const log = std::filesystem::temp_directory_path() / ("refused_connect_then_exit_" + std::to_string(::getpid()));
  // Refused at once (port 0), or by a port nobody listens on after a name lookup.
  struct Case {
    char const* host;
    std::uint16_t refusingPort;
  };
  for (auto const& c : {Case{"127.0.0.1", closedPort()}, Case{"localhost", 0}}) {
    SCOPED_TRACE(std::string(c.host) + ", refused by port " + std::to_string(c.refusingPort));
    auto const outcome =
        runChild({TOLVA_REFUSED_CONNECT_THEN_EXIT, c.host, std::to_string(port), std::to_string(c.refusingPort)}, log,
                 std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    std::filesystem::remove(log);
    ASSERT_TRUE(outcome.ended) << "still running after " << kPatience.count() << " s\n"
                               << outcome.output << "\n"
                               << outcome.stacks;
    ASSERT_TRUE(WIFEXITED(outcome.status))
        << "ended by signal " << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0) << "\n"
        << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
    // A sanitizer's report at exit may come too late to change the exit status.
    EXPECT_EQ(outcome.output.find("Sanitizer"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("runtime error"), std::string::npos) << outcome.output;
  }
}

}  // namespace
}  // namespace tolva::testing
