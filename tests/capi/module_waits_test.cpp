// Modules through the C module functions that would wait for nothing: a trigger type no trigger has and a
// window the scope's spectra cannot use are refused at the set, and a data acquisition without a signal to
// measure says so in the log.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/capi_module_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

using ModuleWaitsThroughC = CapiModuleOnSim;

TEST_F(ModuleWaitsThroughC, ATriggerTypeNoTriggerHasIsRefusedAtTheSet) {
  using Case = std::tuple<char const*, char const*, int>;
  for (auto const& [name, key, limit] : {Case{"dataAcquisitionModule", "type", 9}, Case{"trigger", "0/type", 8}}) {
    ASSERT_TRUE(create(name));
    EXPECT_NE(qxAPIModSetIntegerData(conn, handle, key, 42), QX_SUCCESS) << name;
    EXPECT_EQ(lastError(conn), "Unknown value 42 of the module parameter /" + std::string(key) + ": it takes 0 to " +
                                   std::to_string(limit) + ".");
    QXIntegerData type = 0;
    ASSERT_EQ(qxAPIModGetInteger(conn, handle, key, &type), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(type, 1) << name;
    EXPECT_EQ(clear(), QX_SUCCESS);
  }
}

TEST_F(ModuleWaitsThroughC, AWindowTheScopeSpectraCannotUseIsRefusedAtTheSet) {
  ASSERT_TRUE(create("scopeModule"));
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "fft/window", 2), QX_SUCCESS) << lastError(conn);
  for (QXIntegerData const value : {5, 15, 19, -1}) {
    EXPECT_EQ(qxAPIModSetIntegerData(conn, handle, "fft/window", value), QX_ERROR_GENERAL) << value;
    std::string const told = "Unknown FFT window function " + std::to_string(value) + ": the windows are 0";
    EXPECT_EQ(lastError(conn).rfind(told, 0), 0u) << lastError(conn);
    QXIntegerData window = 0;
    ASSERT_EQ(qxAPIModGetInteger(conn, handle, "fft/window", &window), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(window, 2) << value;
  }
  EXPECT_EQ(clear(), QX_SUCCESS);
}

TEST_F(ModuleWaitsThroughC, ADataAcquisitionWithoutASignalSaysSoAndGoesOnWaiting) {
  LogCapture log;
  ASSERT_TRUE(create("dataAcquisitionModule"));
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "type", 0), QX_SUCCESS) << lastError(conn);
  // A demodulator sample without a signal is no signal to record: refused, so the module has none.
  ASSERT_EQ(qxAPIModSubscribe(conn, handle, "/dev1234/demods/0/sample"), QX_ERROR_GENERAL);
  EXPECT_NE(lastError(conn).find("The data acquisition module cannot record '/dev1234/demods/0/sample': Unknown or "
                                 "not supported demod signal ''."),
            std::string::npos)
      << lastError(conn);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  std::string const told =
      "The dataAcquisitionModule has nothing to measure: no signal is subscribed. It goes on waiting.";
  EXPECT_TRUE(waitUntil("the notice", [&] {
    for (auto const& message : log.messages()) {
      if (message == told) return true;
    }
    return false;
  }));
  QXIntegerData done = 1;
  ASSERT_EQ(qxAPIModFinished(conn, handle, &done), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(clear(), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva::testing
