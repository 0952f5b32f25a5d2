// C programs that end while modules run, run as child processes against the
// simulated server:
// - one that returns from main while a module runs, without destroying its
//   connection, again and again: the library's exit hook stops the module
//   thread before the library's globals go, and the program exits 0 every time;
// - one whose threads set and get module parameters without pause while a
//   further thread calls exit(), on each front: the exit ends the gets that
//   wait for sets the stopped module threads will not apply, and so ends within
//   the bound docs/modules.md states for a server that answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// Whether the child ended by itself, with status 0 and no sanitizer's report (which may come too late at exit
// to change the status).
::testing::AssertionResult endedCleanly(tolva::testing::ChildOutcome const& outcome) {
  if (!outcome.ended) {
    return ::testing::AssertionFailure() << "still running\n" << outcome.output << "\n" << outcome.stacks;
  }
  if (!WIFEXITED(outcome.status)) {
    return ::testing::AssertionFailure() << "ended by signal "
                                         << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0) << "\n"
                                         << outcome.output;
  }
  if (WEXITSTATUS(outcome.status) != 0) {
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(outcome.status) << "\n" << outcome.output;
  }
  if (outcome.output.find("Sanitizer") != std::string::npos ||
      outcome.output.find("runtime error") != std::string::npos) {
    return ::testing::AssertionFailure() << "a sanitizer's report\n" << outcome.output;
  }
  return ::testing::AssertionSuccess();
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
    ASSERT_TRUE(endedCleanly(outcome)) << "run " << run;
  }
  std::filesystem::remove(log);
}

// What docs/modules.md states an exit beside calls that wait only for their module's thread takes on a server
// that answers, and what the process is given beyond it to end. An exit that waited for those calls' time-out
// took 5 s.
constexpr std::chrono::milliseconds kStatedExit{1000};
constexpr std::chrono::milliseconds kExitMargin{1500};
constexpr int kSetterRuns = 16;

enum class Front { binmsg, orchestrator };

class ExitBesideSetters : public ::testing::TestWithParam<Front> {};

INSTANTIATE_TEST_SUITE_P(Fronts, ExitBesideSetters, ::testing::Values(Front::binmsg, Front::orchestrator),
                         [](::testing::TestParamInfo<Front> const& info) {
                           return info.param == Front::binmsg ? "binmsg" : "orchestrator";
                         });

// The time at which the program called exit(), from its line "exit at NS" (the monotonic clock, which the
// steady clock reads too); none when it printed no such line.
std::optional<std::chrono::steady_clock::time_point> exitStamp(std::string const& output) {
  auto const at = output.find("exit at ");
  if (at == std::string::npos) return std::nullopt;
  auto const nanoseconds = std::stoll(output.substr(at + 8));
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

TEST_P(ExitBesideSetters, AnExitBesideThreadsThatSetAndGetEndsWithinTheStatedBound) {
  tolva::sim::SimOptions options;
  if (GetParam() == Front::orchestrator) options.orchestrator.front = tolva::sim::Front::capnp;
  tolva::sim::SimServer server(options);
  auto const ports = server.start();
  auto const port = GetParam() == Front::binmsg ? ports.binmsg : ports.orchestrator;
  auto const environment = childEnvironment();
  auto const log = std::filesystem::temp_directory_path() / ("exit_beside_setters_" + std::to_string(::getpid()));
  for (int seed = 1; seed <= kSetterRuns; ++seed) {
    auto const outcome = runChild(
        {TOLVA_EVERY_MODULE_EXIT_FROM_THREAD, "127.0.0.1", std::to_string(port), std::to_string(seed), "setters"},
        environment, log, std::chrono::duration_cast<std::chrono::milliseconds>(tolva::testing::kPatience));
    // Read before anything else: the child's end is no later than this.
    auto const ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(endedCleanly(outcome)) << "seed " << seed;
    auto const exitCalled = exitStamp(outcome.output);
    ASSERT_TRUE(exitCalled) << "seed " << seed << " printed no exit time\n" << outcome.output;
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *exitCalled);
    EXPECT_LT(took, kStatedExit + kExitMargin) << "seed " << seed << ": the exit took " << took.count() << " ms\n"
                                               << outcome.output;
  }
  std::filesystem::remove(log);
}

}  // namespace
