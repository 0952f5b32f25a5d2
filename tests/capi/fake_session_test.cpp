// The C functions over a session whose connection is scripted: what the
// simulated server cannot show (sample reads, a device that applies another
// value than the one set).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "capi/connection_holder.h"
#include "session/api_session_fakes.h"

namespace tolva::testing {
namespace {

// Runs the C functions on a real handle whose session talks to scripted connections. SetUp opens
// the session directly, so that it can pass in a factory sharing `made` with the test. Through
// main() a test then reaches the first connection's state and decides what the device reports as
// applied.
class FakeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
    made->revisionAvailable = false;
    toConnectionHolder(conn)->session()->init("127.0.0.1", 8004, QX_API_VERSION_6, AdditionalSessionConfig{}, "",
                                             std::make_unique<KnobbedConnectionFactory>(made));
    // main() takes the front of this list, which must not be empty.
    ASSERT_FALSE(made->states.empty());
  }
  void TearDown() override { qxAPIDestroy(conn); }
  FakeConnection::State& main() { return *made->states.front(); }

  std::shared_ptr<MadeConnections> made = std::make_shared<MadeConnections>();
  QXConnectionProxy* conn = nullptr;
};

TEST_F(FakeSession, SampleReadsFillTheCallersRecords) {
  QXDIOSample dio;
  // Filled with a non-zero pattern, so a field that reads zero afterwards must have been written
  // by the call.
  std::memset(&dio, 0xa5, sizeof dio);
  ASSERT_EQ(qxAPIGetDIOSample(conn, "/dev1234/dios/0/input", &dio), QX_SUCCESS);
  EXPECT_EQ(dio.timestamp, 77u);
  EXPECT_EQ(dio.bits, 0u);
  EXPECT_EQ(dio.reserved, 0u);

  QXDemodSample demod;
  std::memset(&demod, 0xa5, sizeof demod);
  ASSERT_EQ(qxAPIGetDemodSample(conn, "/dev1234/demods/0/sample", &demod), QX_SUCCESS);
  EXPECT_EQ(demod.timestamp, 77u);
  EXPECT_EQ(demod.auxin1, 0.0);

  QXAuxInSample aux;
  std::memset(&aux, 0xa5, sizeof aux);
  ASSERT_EQ(qxAPIGetAuxInSample(conn, "/dev1234/auxins/0/sample", &aux), QX_SUCCESS);
  EXPECT_EQ(aux.timestamp, 77u);
  EXPECT_EQ(aux.ch1, 0.0);
}

TEST_F(FakeSession, SynchronousSetsHandBackTheAppliedValue) {
  // Both differ from the values set below (0.75 and 3), so a call that left the caller's variable
  // alone would fail.
  main().appliedDouble = 0.5;
  main().appliedInt = 9;
  QXDoubleData d = 0.75;
  ASSERT_EQ(qxAPISyncSetValueD(conn, "/dev1234/oscs/0/freq", &d), QX_SUCCESS);
  EXPECT_EQ(d, 0.5);
  QXIntegerData i = 3;
  ASSERT_EQ(qxAPISyncSetValueI(conn, "/dev1234/demods/0/order", &i), QX_SUCCESS);
  EXPECT_EQ(i, 9);
}

}  // namespace
}  // namespace tolva::testing
