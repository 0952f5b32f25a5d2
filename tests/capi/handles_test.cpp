// Handles that are no longer, or never were, handles: each is refused with
// the code for a bad handle, and nothing is read behind the pointer. Run in
// the sanitized build, a read of a destroyed handle's memory fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "capi/connection_holder.h"
#include "tolva/qxapi.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Far longer than any of these calls takes on a loaded machine.
constexpr auto deadline = 60s;

std::string lastErrorOf(QXConnectionProxy* conn) {
  char buffer[256];
  if (qxAPIGetLastError(conn, buffer, sizeof buffer) != QX_SUCCESS) return "<unreadable>";
  return buffer;
}

// Every kind of call on a handle that is not (or no longer) one, with the
// code the call gives for it.
void expectRefused(QXConnectionProxy* conn) {
  char buffer[64] = "untouched";
  char const* text = nullptr;
  double value = 0;
  QXAPIVersion_enum level = QX_API_VERSION_0;
  struct Case {
    char const* what;
    std::function<QXResult_enum()> call;
    QXResult_enum code;
  } const cases[] = {
      {"destroy", [&] { return qxAPIDestroy(conn); }, QX_ERROR_INVALID_ARGUMENT},
      {"last error", [&] { return qxAPIGetLastError(conn, buffer, sizeof buffer); }, QX_ERROR_INVALID_ARGUMENT},
      {"connect", [&] { return qxAPIConnect(conn, "127.0.0.1", 1); }, QX_ERROR_CONNECTION},
      {"disconnect", [&] { return qxAPIDisconnect(conn); }, QX_ERROR_CONNECTION},
      {"api level", [&] { return qxAPIGetConnectionAPILevel(conn, &level); }, QX_ERROR_CONNECTION},
      {"get double", [&] { return qxAPIGetValueD(conn, "/dev1234/oscs/0/freq", &value); }, QX_ERROR_CONNECTION},
      {"find all", [&] { return qxAPIDiscoveryFindAll(conn, buffer, sizeof buffer); }, QX_ERROR_CONNECTION},
      {"find", [&] { return qxAPIDiscoveryFind(conn, "10.0.0.1:8004", &text); }, QX_ERROR_INVALID_ARGUMENT},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
  }
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(level, QX_API_VERSION_0);
}

TEST(Handles, ADestroyedHandleIsRefused) {
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  char const* id = nullptr;
  ASSERT_EQ(qxAPIDiscoveryFind(conn, "10.0.0.1:8004", &id), QX_SUCCESS);
  ASSERT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
  expectRefused(conn);
}

// A handle made after another was destroyed is a handle of its own: the
// stale copy neither reaches it nor destroys it.
TEST(Handles, AStaleHandleNeverReachesANewerOne) {
  std::vector<QXConnectionProxy*> stale;
  for (int i = 0; i < 8; ++i) {
    QXConnectionProxy* conn = nullptr;
    ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
    ASSERT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
    stale.push_back(conn);
  }
  QXConnectionProxy* fresh = nullptr;
  ASSERT_EQ(qxAPIInit(&fresh), QX_SUCCESS);
  char const* id = nullptr;
  ASSERT_EQ(qxAPIDiscoveryFind(fresh, "10.0.0.1:8004", &id), QX_SUCCESS);
  for (auto* conn : stale) {
    EXPECT_EQ(qxAPIDestroy(conn), QX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qxAPIDiscoveryFind(conn, "10.0.0.2:8004", &id), QX_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_STREQ(id, "10.0.0.1") << "the fresh handle's text is still the one it handed out";
  EXPECT_EQ(lastErrorOf(fresh), "");
  EXPECT_EQ(qxAPIDestroy(fresh), QX_SUCCESS);
}

// Memory that looks like a handle is not one.
TEST(Handles, APointerThatNeverWasAHandleIsRefused) {
  alignas(16) unsigned char lookalike[4096] = {};
  std::uint32_t const magic = ConnectionHolder::magicWord;
  std::memcpy(lookalike, &magic, sizeof magic);
  std::vector<unsigned char> const before(std::begin(lookalike), std::end(lookalike));
  expectRefused(reinterpret_cast<QXConnectionProxy*>(lookalike));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), std::begin(lookalike)));
  expectRefused(nullptr);
}

// A long call on one handle holds up neither calls on other handles nor the
// making and ending of handles; a handle destroyed during its own call ends
// when that call has.
TEST(Handles, ACallUnderWayHoldsUpNoOtherHandle) {
  QXConnectionProxy* busy = nullptr;
  ASSERT_EQ(qxAPIInit(&busy), QX_SUCCESS);
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto call = std::async(std::launch::async, [&] {
    return apiExceptionBarrier<CoreDefaultDeviceConnectivity>(
        busy,
        [&](CoreDefaultDeviceConnectivity& lookup) {
          entered.count_down();
          released.wait();
          // The lookup is still whole, although its handle was destroyed.
          lookup.find("10.0.0.3:8004");
        },
        true);
  });
  entered.wait();

  auto others = std::async(std::launch::async, [] {
    QXConnectionProxy* conn = nullptr;
    if (qxAPIInit(&conn) != QX_SUCCESS) return std::string("init failed");
    char const* id = nullptr;
    if (qxAPIDiscoveryFind(conn, "10.0.0.1:8004", &id) != QX_SUCCESS) return "find failed: " + lastErrorOf(conn);
    std::string found = id;
    if (qxAPIDestroy(conn) != QX_SUCCESS) return std::string("destroy failed");
    return found;
  });
  ASSERT_EQ(others.wait_for(deadline), std::future_status::ready) << "a call on another handle waited for this one";
  EXPECT_EQ(others.get(), "10.0.0.1");

  EXPECT_EQ(qxAPIDestroy(busy), QX_SUCCESS);
  expectRefused(busy);
  release.set_value();
  EXPECT_EQ(call.get(), QX_SUCCESS);
}

TEST(Handles, ThreadsMakeUseAndEndHandlesAtOnce) {
  constexpr int threads = 8;
  constexpr int rounds = 200;
  std::vector<std::future<int>> done;
  for (int t = 0; t < threads; ++t) {
    done.push_back(std::async(std::launch::async, [] {
      int failures = 0;
      for (int r = 0; r < rounds; ++r) {
        QXConnectionProxy* conn = nullptr;
        if (qxAPIInit(&conn) != QX_SUCCESS) {
          ++failures;
          continue;
        }
        QXAPIVersion_enum level = QX_API_VERSION_0;
        // Refused by the unconnected session: a call that goes through the handle.
        failures += qxAPIGetConnectionAPILevel(conn, &level) == QX_SUCCESS ? 1 : 0;
        failures += qxAPIDestroy(conn) == QX_SUCCESS ? 0 : 1;
        failures += qxAPIDestroy(conn) == QX_ERROR_INVALID_ARGUMENT ? 0 : 1;
      }
      return failures;
    }));
  }
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(d.get(), 0);
  }
}

}  // namespace
}  // namespace tolva
