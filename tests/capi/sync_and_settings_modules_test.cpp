// The device settings and multi-device synchronisation modules through the C
// module functions, made by the library's own factory, against the simulated
// server (the synchronisation with its firmware model and real 100 ms rounds).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capi/library_modules_fixture.h"
#include "sim/mds_firmware.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;

// Both serials go to the base fixture because the synchronisation needs two instruments; the
// settings tests work on the first alone.
class ModulesThroughC : public LibraryModulesOnSim {
 protected:
  ModulesThroughC() : LibraryModulesOnSim({"dev1234", "dev1235"}) {}
};

TEST_F(ModulesThroughC, DeviceSettingsSaveLoadAndRead) {
  // The process id keeps runs that go on at the same time out of each other's directory, and the
  // remove_all clears what an earlier process with the same id may have left.
  fs::path const dir = fs::temp_directory_path() / ("tolva_capi_devset_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto const handle = create("deviceSettings");
  ASSERT_EQ(qxAPIModSetString(conn, handle, "path", dir.string().c_str()), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "filename", "fromc"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS);
  // Runs one command to its end: execute returns before the work is known to be done, so the
  // result is checked after "finished" reads 1. The lambda returns nothing, as ASSERT requires,
  // and a failed ASSERT leaves the lambda, not the test.
  auto const run = [&](char const* command) {
    ASSERT_EQ(qxAPIModSetString(conn, handle, "command", command), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
    ASSERT_TRUE(waitUntil(command, [&] { return integer(handle, "finished") == 1; }));
    EXPECT_EQ(text(handle, "errortext"), "");
  };

  run("save");
  // The extra parentheses around the first iterator keep the next statement from being parsed as
  // the declaration of a function.
  std::ifstream file(dir / "fromc.xml");
  std::string const saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("dev1234"), std::string::npos);
  EXPECT_NE(saved.find("VTRLI"), std::string::npos);

  // Moves the oscillator away from its saved frequency, so that the load has something to restore:
  // 1234.5 must turn back into the 10e6 that the file holds.
  ASSERT_EQ(qxAPISetValueD(conn, "/dev1234/oscs/0/freq", 1234.5), QX_SUCCESS) << lastError(conn);
  run("load");
  EXPECT_EQ(nodeDouble("/dev1234/oscs/0/freq"), 10e6);

  // The check is on the paths that the read leaves in the module's result; the frequency node must
  // be among them.
  run("read");
  std::vector<std::string> const paths = readPaths(handle);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/dev1234/oscs/0/freq"), paths.end()) << paths.size();

  // An unknown device: the command fails with its error text (logged, the
  // module goes on).
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "throwonerror", 0), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev9999"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "command", "save"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS);
  // "finished" reaches 1 for a failed command too, and the execute above succeeded, so the error
  // text is what tells the outcome.
  ASSERT_TRUE(waitUntil("the failed save", [&] { return integer(handle, "finished") == 1; }));
  // The text names what failed, as the error raised with "throwonerror" 1 does.
  EXPECT_EQ(text(handle, "errortext").rfind("Error during saving of settings: ", 0), 0u) << text(handle, "errortext");
  // The device appears in the text as a node path, with a leading slash.
  EXPECT_NE(text(handle, "errortext").find("'/dev9999'"), std::string::npos) << text(handle, "errortext");
  EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);
  fs::remove_all(dir);
}

TEST_F(ModulesThroughC, DeviceSettingsLoadRefusesAFileNestedTooDeeply) {
  fs::path const dir = fs::temp_directory_path() / ("tolva_capi_deep_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // 200,000 levels would exhaust the stack of a recursive parser.
    std::ofstream file(dir / "deep.xml");
    // Each opened element is closed again, so the file is well formed and its depth is the one
    // reason left to refuse it.
    file << "<settings>";
    for (int i = 0; i < 200000; ++i) file << "<a>";
    for (int i = 0; i < 200000; ++i) file << "</a>";
    file << "</settings>";
  }
  // The stream's scope has ended by now, which flushes and closes the file before the module opens
  // it.
  auto const handle = create("deviceSettings");
  ASSERT_EQ(qxAPIModSetString(conn, handle, "path", dir.string().c_str()), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "filename", "deep"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS);
  // With this off, the refusal is read from "errortext" while the execute call itself still
  // succeeds.
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "throwonerror", 0), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "command", "load"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("the refused load", [&] { return integer(handle, "finished") == 1; }));
  // The whole text is compared, so it fixes the limit of 256 and the full path. The file name was
  // set as "deep", and the ".xml" is the module's addition.
  EXPECT_EQ(text(handle, "errortext"), "Error during loading of settings: Cannot read '" + (dir / "deep.xml").string() +
                                           "': its elements nest more than 256 levels deep.");
  EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);
  fs::remove_all(dir);
}

TEST_F(ModulesThroughC, MultiDeviceSyncSynchronisesTwoInstrumentsAndStops) {
  // The model works on the server's own store for both instruments and records the operations each
  // one is given, which the end of the test looks at.
  sim::MdsFirmware firmware(server.store(), {"dev1234", "dev1235"});
  auto const handle = create("multiDeviceSyncModule");
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "group", 2), QX_SUCCESS) << lastError(conn);
  // One device is too few for a group, so this first start must end in status -1.
  ASSERT_EQ(qxAPIModSetString(conn, handle, "devices", "dev1234"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "start", 1), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("the refusal of one device", [&] { return integer(handle, "status") == -1; }));
  EXPECT_EQ(text(handle, "message"), "Error: Too few devices detected!");
  // The module sets "start" back to 0 after the refusal. Without this wait, that late 0 could
  // overwrite the 1 written for the second attempt.
  ASSERT_TRUE(waitUntil("start cleared", [&] { return integer(handle, "start") == 0; }));

  ASSERT_EQ(qxAPIModSetString(conn, handle, "devices", "dev1234,dev1235"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "start", 1), QX_SUCCESS);
  // No second execute is needed: the module is still running after the refusal and takes up the
  // new device list and start.
  ASSERT_TRUE(waitUntil("the synchronisation", [&] { return integer(handle, "status") == 2; }));
  EXPECT_EQ(text(handle, "message"), "Synchronization done. Monitoring...");
  QXIntegerData locked = 0;
  // The 2 in this path is the "group" set on the module above.
  ASSERT_EQ(qxAPIGetValueI(conn, "/qx/mds/groups/2/locked", &locked), QX_SUCCESS);
  EXPECT_EQ(locked, 1);
  // Indexes follow the order of the device list from 0, so dev1235, named second, gets 1.
  QXIntegerData index = -1;
  ASSERT_EQ(qxAPIGetValueI(conn, "/dev1235/raw/mds/index", &index), QX_SUCCESS);
  EXPECT_EQ(index, 1);

  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "start", 0), QX_SUCCESS);
  // A read that fails counts as not yet released, so the wait goes on until a successful read
  // gives 0.
  ASSERT_TRUE(waitUntil("the release of the group", [&] {
    return qxAPIGetValueI(conn, "/qx/mds/groups/2/locked", &locked) == QX_SUCCESS && locked == 0;
  }));
  EXPECT_EQ(integer(handle, "status"), 0);
  EXPECT_EQ(firmware.operations("dev1235").back(), 0);
  EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva::testing
