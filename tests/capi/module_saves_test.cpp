// Saves of the data acquisition module through the C module functions, against the simulated server: a save
// with nothing to save says so, a save that cannot be written fails the next call and shows in "save/status",
// and a save asked for just before a clear is written by it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "capi/sim_fixture.h"
#include "files/files_fixture.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;

class ModuleSavesThroughC : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ports = server.start();
    ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
    ASSERT_EQ(qxAPIConnectEx(conn, "127.0.0.1", ports.binmsg, QX_API_VERSION_6, "qxAPI_Core"), QX_SUCCESS);
    ASSERT_EQ(qxAPIModCreate(conn, &handle, "dataAcquisitionModule"), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModSetString(conn, handle, "save/directory", dir().c_str()), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "save/fileformat", 1), QX_SUCCESS) << lastError(conn);
  }
  void TearDown() override {
    qxAPIDestroy(conn);
    TempDirTest::TearDown();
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
  // One grid of ten demodulator samples, the module finished.
  void measure() {
    server.store().set("/dev1234/demods/0/rate", 2000.0);
    for (auto const& [path, value] : {std::pair<char const*, std::int64_t>{"type", 0}, {"grid/cols", 10},
                                      {"count", 1}}) {
      ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, path, value), QX_SUCCESS) << lastError(conn);
    }
    ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModSubscribe(conn, handle, "/dev1234/demods/0/sample.x"), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
    ASSERT_TRUE(waitUntil("the module finished", [&] {
      QXIntegerData finished = 0;
      return qxAPIModFinished(conn, handle, &finished) == QX_SUCCESS && finished == 1;
    }));
  }

  sim::SimServer server;
  sim::SimPorts ports;
  QXConnectionProxy* conn = nullptr;
  QXModuleHandle handle = 0;
};

TEST_F(ModuleSavesThroughC, ASaveWithNothingToSaveSaysSo) {
  ASSERT_EQ(qxAPIModSave(conn, handle, "none"), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(waitSaved(), "");
  EXPECT_EQ(status(), "nothing to save");
  EXPECT_FALSE(fs::exists(path("none_000")));
}

TEST_F(ModuleSavesThroughC, AFailedSaveFailsTheNextCallAndAClearWritesTheSaveBeforeIt) {
  measure();
  // The save folder's name would pass the 255 bytes a file name may have.
  std::string const name(300, 'n');
  ASSERT_EQ(qxAPIModSave(conn, handle, name.c_str()), QX_SUCCESS) << lastError(conn);
  std::string const error = waitSaved();
  EXPECT_EQ(error.rfind("Error saving '" + name + "': ", 0), 0u) << error;
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  // The status shows the failure once the save is over.
  EXPECT_EQ(waitSaved(), "");
  EXPECT_EQ(status(), error);
  ASSERT_EQ(qxAPIModSave(conn, handle, "run"), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);
  std::vector<std::string> data;
  if (fs::is_directory(path("run_000"))) {
    for (fs::directory_iterator it(path("run_000")), end; it != end; ++it) {
      if (it->path().extension() == ".csv" && fs::file_size(it->path()) > 0) data.push_back(it->path().string());
    }
  }
  EXPECT_FALSE(data.empty());
}

}  // namespace
}  // namespace tolva::testing
