// Threads on one connection handle. Threads that call modules of one handle
// at once, each call failing in the ordinary course (a get of a parameter the
// module does not have, a step past the last node), run as a child C program
// against the simulated server on each front: every thread's last error is
// the text its own call gave, or empty after its own success, and the program
// ends by itself with status 0 and no sanitizer's report, whether it joins its
// threads or exits while they call. In process: what one thread's calls leave
// (a last error, a discovery text, a session held) stays whatever another
// thread's calls do, and the state of threads that ended goes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/connection_holder.h"
#include "capi/sim_fixture.h"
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

// Another thread's find, its failure and its success leave this thread's
// text and last error as they were; this thread's failure shows in no other
// thread's last error.
TEST(ThreadsOnOneHandleInProcess, DiscoveryTextsAndLastErrorsBelongToTheCallingThread) {
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  char const* mine = nullptr;
  ASSERT_EQ(qxAPIDiscoveryFind(conn, "10.0.0.1:8004", &mine), QX_SUCCESS);
  char const* json = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGet(conn, "dev9999", &json), QX_ERROR_DEVICE_NOT_FOUND);
  std::string const myError = lastError(conn);
  ASSERT_NE(myError, "");

  auto other = std::async(std::launch::async, [conn] {
    std::string seen = "before its first call: \"" + lastError(conn) + "\"";
    char const* id = nullptr;
    if (qxAPIDiscoveryFind(conn, "10.0.0.2:8004", &id) != QX_SUCCESS) return "find failed: " + lastError(conn);
    seen += "; after its find: " + std::string(id) + ", \"" + lastError(conn) + "\"";
    std::int64_t value = 0;
    if (qxAPIDiscoveryGetValueI(conn, "10.0.0.2", "nosuchproperty", &value) == QX_SUCCESS) return seen + "; a get";
    seen += "; after its failure: " + std::string(lastError(conn).empty() ? "empty" : "a text");
    return seen;
  });
  ASSERT_EQ(other.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(other.get(), "before its first call: \"\"; after its find: 10.0.0.2, \"\"; after its failure: a text");
  EXPECT_STREQ(mine, "10.0.0.1");
  EXPECT_EQ(lastError(conn), myError);
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

// Finds and gets on one handle from several threads at once, a device
// recorded for each: each thread gets the id and properties of its own
// address, and its texts stay while the others go on finding.
TEST(ThreadsOnOneHandleInProcess, FindsFromSeveralThreadsEachGetTheirOwnIds) {
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<std::future<std::string>> finders;
  for (int t = 0; t < kThreads; ++t) {
    finders.push_back(std::async(std::launch::async, [conn, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string const own = "10." + std::to_string(t) + ".0." + std::to_string(round);
        char const* id = nullptr;
        auto const address = own + ":8004";
        if (qxAPIDiscoveryFind(conn, address.c_str(), &id) != QX_SUCCESS) return "find failed: " + lastError(conn);
        char const* json = nullptr;
        if (qxAPIDiscoveryGet(conn, id, &json) != QX_SUCCESS) return "get failed: " + lastError(conn);
        if (std::string(json).find(own) == std::string::npos) return "another's properties: " + std::string(json);
        if (own != id) return "another's id: " + std::string(id);
        if (!lastError(conn).empty()) return "a last error after success: " + lastError(conn);
      }
      return std::string();
    }));
  }
  for (auto& finder : finders) {
    ASSERT_EQ(finder.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(finder.get(), "");
  }
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

// Threads that failed on the handle and ended leave nothing behind once
// another thread's state is made; the state of a thread that lives on stays.
TEST(ThreadsOnOneHandleInProcess, TheStateOfEndedThreadsGoes) {
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  auto const holder = toConnectionHolder(conn);
  char const* mine = nullptr;
  ASSERT_EQ(qxAPIDiscoveryFind(conn, "10.0.0.1:8004", &mine), QX_SUCCESS);
  QXAPIVersion_enum level = QX_API_VERSION_0;
  // Refused by the unconnected session, with a text.
  ASSERT_NE(qxAPIGetConnectionAPILevel(conn, &level), QX_SUCCESS);
  std::string const myError = lastError(conn);
  for (int i = 0; i < 20; ++i) {
    std::thread([conn] {
      QXAPIVersion_enum theirs = QX_API_VERSION_0;
      qxAPIGetConnectionAPILevel(conn, &theirs);
    }).join();
  }
  // This thread's and the last one's, which no later state has dropped yet.
  EXPECT_EQ(holder->keptThreads(), 2u);
  // A failure makes a state, which drops the last one's; a success then drops its own.
  std::thread([conn] {
    QXAPIVersion_enum theirs = QX_API_VERSION_0;
    qxAPIGetConnectionAPILevel(conn, &theirs);
    qxAPIDisconnect(conn);
  }).join();
  EXPECT_EQ(holder->keptThreads(), 1u);
  EXPECT_STREQ(mine, "10.0.0.1");
  EXPECT_EQ(lastError(conn), myError);
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

// A call holds the session it runs on: a session the handle lets go of
// meanwhile (as a failed connect on another thread does) stays whole until
// the call ends.
TEST(ThreadsOnOneHandleInProcess, ACallKeepsItsSessionWhenTheHandleLetsGoOfIt) {
  auto const holder = std::make_shared<ConnectionHolder>();
  QXConnectionProxy* const conn = registerConnectionHolder(holder);
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto call = std::async(std::launch::async, [&] {
    QXResult_enum const code = apiExceptionBarrier<ApiSession>(
        conn,
        [&](ApiSession& session) {
          entered.count_down();
          released.wait();
          // Refused by the unbuilt session, which is still whole.
          session.connectionApiLevel();
        },
        true);
    return std::make_pair(code, holder->lastError());
  });
  entered.wait();
  holder->closeSession();
  EXPECT_FALSE(holder->hasSession());
  release.set_value();
  ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready);
  auto const [code, text] = call.get();
  EXPECT_EQ(code, QX_ERROR_GENERAL);
  EXPECT_NE(text.find("not initialised"), std::string::npos) << text;
  EXPECT_FALSE(holder->hasSession());
  unregisterConnectionHolder(conn);
}

}  // namespace
}  // namespace tolva::testing
