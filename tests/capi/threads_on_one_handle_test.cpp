// Threads that call modules of one connection handle at once, each call
// failing in the ordinary course (a get of a parameter the module does not
// have, a step past the last node), run as a child C program against the
// simulated server on each front: every thread's last error is the text its
// own call gave, or empty after its own success, and the program ends by
// itself with status 0 and no sanitizer's report, whether it joins its threads
// or exits while they call.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sim/sim_server.h"
#include "support/child_process.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

class ThreadsOnOneHandle : public ::testing::TestWithParam<Road> {};

INSTANTIATE_TEST_SUITE_P(Fronts, ThreadsOnOneHandle, ::testing::Values(Road::binmsg, Road::capnp), roadName);

struct Case {
  char const* threads;
  char const* sharing;
  char const* call;
  char const* ending;
};

// An exit while the threads call is a race: its rows run a few times.
constexpr int kExitRuns = 3;

TEST_P(ThreadsOnOneHandle, EachThreadKeepsItsOwnLastErrorAndTheProgramEndsCleanly) {
  sim::SimServer server(optionsFor(GetParam()));
  auto const ports = server.start();
  auto const port = GetParam() == Road::binmsg ? ports.binmsg : ports.orchestrator;
  auto const log = std::filesystem::temp_directory_path() / ("threads_on_one_handle_" + std::to_string(::getpid()));
  Case const cases[] = {
      {"2", "shared", "get", "join"},  {"2", "each", "get", "join"},    {"4", "shared", "get", "join"},
      {"4", "each", "get", "join"},    {"2", "shared", "walk", "join"}, {"2", "each", "walk", "join"},
      {"4", "shared", "walk", "join"}, {"4", "each", "walk", "join"},   {"4", "each", "get", "exit"},
      {"4", "shared", "walk", "exit"},
  };
  for (auto const& c : cases) {
    int const runs = std::string(c.ending) == "exit" ? kExitRuns : 1;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(std::string(c.threads) + " threads, " + c.sharing + " module, " + c.call + ", " + c.ending +
                   ", run " + std::to_string(run));
      auto const outcome = runChild(
          {TOLVA_THREADS_ON_ONE_HANDLE, "127.0.0.1", std::to_string(port), c.threads, c.sharing, c.call, c.ending},
          inheritedEnvironment(), log, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
      std::filesystem::remove(log);
      if (!outcome.ended) {
        ADD_FAILURE() << "still running after " << kPatience.count() << " s\n" << outcome.output << "\n" << outcome.stacks;
        continue;
      }
      if (!WIFEXITED(outcome.status)) {
        ADD_FAILURE() << "ended by signal " << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0) << "\n"
                      << outcome.output;
        continue;
      }
      EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
      // A sanitizer's report at exit may come too late to change the exit status.
      EXPECT_EQ(outcome.output.find("Sanitizer"), std::string::npos) << outcome.output;
      EXPECT_EQ(outcome.output.find("runtime error"), std::string::npos) << outcome.output;
    }
  }
}

}  // namespace
}  // namespace tolva::testing
