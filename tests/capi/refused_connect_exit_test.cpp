// A C program whose first connect goes to a port where nothing listens, then
// connects, gets, polls, disconnects, destroys its handle and returns from
// main, run as a child process against the simulated server on each front: on
// the orchestrator's it polls a binary message kernel, whose polls wait in
// fibers. The program ends by itself, 0, before a generous deadline, with no
// sanitizer's report.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/sim_server.h"
#include "support/child_process.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

enum class Front { binmsg, orchestrator };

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
  // Refused by a port nobody listens on, and by port 0 after a name lookup.
  struct Case {
    char const* host;
    std::uint16_t refusingPort;
  };
  for (auto const& c : {Case{"127.0.0.1", closedPort()}, Case{"localhost", 0}}) {
    SCOPED_TRACE(std::string(c.host) + ", refused by port " + std::to_string(c.refusingPort));
    auto const outcome =
        runChild({TOLVA_REFUSED_CONNECT_THEN_EXIT, c.host, std::to_string(port), std::to_string(c.refusingPort)},
                 inheritedEnvironment(), log, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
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
