// Saves of the data acquisition module through the C module functions, against the simulated server: a save
// with nothing to save says so in "save/status". (Saves that fail, and saves before a clear, are tried through
// the Python class, on data of a simulated signal.)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "files/files_fixture.h"
#include "support/capi_module_fixture.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;

class ModuleSavesThroughC : public CapiModuleTest<TempDirTest> {
 protected:
  void SetUp() override {
    CapiModuleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(create("dataAcquisitionModule"));
    ASSERT_EQ(qxAPIModSetString(conn, handle, "save/directory", dir().c_str()), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "save/fileformat", 1), QX_SUCCESS) << lastError(conn);
  }
  std::string status() {
    std::vector<char> buffer(4096);
    unsigned length = 0;
    EXPECT_EQ(qxAPIModGetString(conn, handle, "save/status", buffer.data(), &length,
                                static_cast<unsigned>(buffer.size())),
              QX_SUCCESS)
        << lastError(conn);
    return std::string(buffer.data(), length == 0 ? 0 : length - 1);
  }
  // Waits until "save/save" is back at 0, or until a call fails; returns that call's error, or "".
  std::string waitSaved() {
    std::string error;
    EXPECT_TRUE(waitUntil("save/save back at 0", [&] {
      QXIntegerData value = 1;
      if (qxAPIModGetInteger(conn, handle, "save/save", &value) != QX_SUCCESS) {
        error = lastError(conn);
        return true;
      }
      return value == 0;
    }));
    return error;
  }
};

TEST_F(ModuleSavesThroughC, ASaveWithNothingToSaveSaysSo) {
  ASSERT_EQ(qxAPIModSave(conn, handle, "none"), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(waitSaved(), "");
  EXPECT_EQ(status(), "nothing to save");
  EXPECT_FALSE(fs::exists(path("none_000")));
}

}  // namespace
}  // namespace tolva::testing
