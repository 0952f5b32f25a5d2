// Module threads under faults through the C module functions, against the
// simulated server in-process: a bad value or a vanished device, then the
// module used again; a failure reaches the calls on its own module only; the
// device settings module's refused lists and interrupted commands.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/library_modules_fixture.h"
#include "sim/mds_firmware.h"
#include "sim/sim_server.h"
#include "support/capi_module_fixture.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

std::string readFile(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds a server thread in a read hook until the test lets it go: the module
// thread waiting for that read is known to be in the middle of its command.
class ReadGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return released_; });
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    reached_ = false;
    released_ = false;
  }
  bool waitReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = false;
};

class ModuleStateThroughC : public LibraryModulesOnSim {
 protected:
  ModuleStateThroughC() : LibraryModulesOnSim({"dev1234", "dev1235", "dev1236"}) {}

  QXDoubleData number(QXModuleHandle handle, char const* path) {
    QXDoubleData value = -99;
    EXPECT_EQ(qxAPIModGetDouble(conn, handle, path, &value), QX_SUCCESS) << lastError(conn);
    return value;
  }
  QXIntegerData nodeInt(char const* path) {
    QXIntegerData value = -99;
    EXPECT_EQ(qxAPIGetValueI(conn, path, &value), QX_SUCCESS) << lastError(conn);
    return value;
  }
  // Polls `path` of the module until a call fails, and returns that call's
  // error text: a failure the module's thread left for its next caller.
  std::string carriedError(QXModuleHandle handle, char const* path) {
    std::string error;
    EXPECT_TRUE(waitUntil(
        "the carried error",
        [&] {
          QXIntegerData value = 0;
          if (qxAPIModGetInteger(conn, handle, path, &value) != QX_SUCCESS) error = lastError(conn);
          return !error.empty();
        },
        pause));
    return error;
  }
};

// An order the model has no filter for reaches the response through a gain
// change: order 1 stands in and the module serves the changes that follow.
TEST_F(ModuleStateThroughC, PllAdvisorReplacesAnIllegalOrderAndGoesOn) {
  auto const handle = create("pllAdvisor");
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("the first response", [&] { return number(handle, "rate") == 14062500.0; }, pause));
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "order", 9), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "p", 3.0), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("order 1", [&] { return integer(handle, "order") == 1; }, pause));
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "rate", 1e6), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("the snapped rate", [&] { return number(handle, "rate") == 878906.25; }, pause));
  EXPECT_EQ(number(handle, "p"), 3.0);
  EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);
}

// A NaN for an integer parameter, of whichever module, makes the set itself fail, naming the parameter, and
// the value before it stays: nothing is left for the module's thread to refuse on a later call.
TEST_F(ModuleStateThroughC, ANaNForAnIntegerParameterIsRefusedAtTheSet) {
  struct Case {
    char const* module;
    char const* path;
    QXIntegerData before;
    QXIntegerData next;  // a value taken after the refusal
  };
  for (auto const& c :
       {Case{"dataAcquisitionModule", "grid/cols", 64, 65}, Case{"dataAcquisitionModule", "awgcontrol", 1, 0},
        Case{"sweep", "samplecount", 7, 8}, Case{"scopeModule", "averager/weight", 3, 4}}) {
    SCOPED_TRACE(std::string(c.module) + " " + c.path);
    auto const handle = create(c.module);
    // The sweeper works on a device only.
    if (std::string(c.module) == "sweep") {
      ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS) << lastError(conn);
    }
    ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, c.path, c.before), QX_SUCCESS) << lastError(conn);
    EXPECT_NE(qxAPIModSetDoubleData(conn, handle, c.path, std::nan("")), QX_SUCCESS);
    EXPECT_EQ(lastError(conn),
              std::string("Cannot set a NaN to a Integer (64 bit) module parameter for the node /") + c.path + ".");
    EXPECT_EQ(integer(handle, c.path), c.before);
    // Nothing of the refusal is left: the next value is taken.
    EXPECT_EQ(qxAPIModSetDoubleData(conn, handle, c.path, static_cast<double>(c.next)), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(integer(handle, c.path), c.next);
    EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);
  }
}

// A module's thread that ends on an error hands it to calls on that module
// only: a data acquisition module of the same connection answers throughout.
TEST_F(ModuleStateThroughC, AModuleFailureReachesCallsOnThatModuleOnly) {
  auto const daq = create("dataAcquisitionModule");
  auto const settings = create("deviceSettings");
  fs::path const dir = fs::temp_directory_path() / ("tolva_capi_state_" + std::to_string(::getpid()));
  ASSERT_EQ(qxAPIModSetString(conn, settings, "path", dir.string().c_str()), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetString(conn, settings, "filename", "absent"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, settings, "device", "dev1234"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetString(conn, settings, "command", "load"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, settings), QX_SUCCESS) << lastError(conn);
  // The module thread ends on the failed load (throwonerror 1); meanwhile and
  // after, every call on the other module succeeds.
  std::string error;
  ASSERT_TRUE(waitUntil(
      "the carried error",
      [&] {
        QXIntegerData cols = 0;
        EXPECT_EQ(qxAPIModGetInteger(conn, daq, "grid/cols", &cols), QX_SUCCESS) << lastError(conn);
        QXIntegerData finished = 0;
        if (qxAPIModGetInteger(conn, settings, "finished", &finished) != QX_SUCCESS) error = lastError(conn);
        return !error.empty();
      },
      pause));
  EXPECT_NE(error.find("absent.xml does not exist."), std::string::npos) << error;
  QXIntegerData cols = 0;
  EXPECT_EQ(qxAPIModGetInteger(conn, daq, "grid/cols", &cols), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(integer(settings, "finished"), 1);
  EXPECT_EQ(text(settings, "errortext").rfind("Error during loading of settings: ", 0), 0u);
  EXPECT_NE(text(settings, "errortext").find("absent.xml does not exist."), std::string::npos);
  EXPECT_EQ(qxAPIModClear(conn, settings), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIModClear(conn, daq), QX_SUCCESS) << lastError(conn);
}

// A device that leaves the server while the group is monitored: the module's
// thread ends with the failed request, the group is released (unlocked,
// status -1) and "start" cleared, the module says so on every later read, and
// the next module takes the group.
TEST_F(ModuleStateThroughC, MultiDeviceSyncReleasesTheGroupWhenADeviceGoes) {
  sim::MdsFirmware firmware(server.store(), {"dev1234", "dev1235", "dev1236"});
  auto const handle = create("multiDeviceSyncModule");
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "group", 2), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetString(conn, handle, "devices", "dev1234,dev1235,dev1236"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "start", 1), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("the synchronisation", [&] { return integer(handle, "status") == 2; }, pause))
      << text(handle, "message");
  ASSERT_EQ(nodeInt("/qx/mds/groups/2/locked"), 1);

  server.store().remove("/dev1236");
  std::string const error = carriedError(handle, "status");
  EXPECT_NE(error.find("dev1236"), std::string::npos) << error;
  EXPECT_EQ(nodeInt("/qx/mds/groups/2/locked"), 0);
  EXPECT_EQ(nodeInt("/qx/mds/groups/2/status"), -1);
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(integer(handle, "status"), -1);
    EXPECT_EQ(integer(handle, "start"), 0);
    EXPECT_EQ(text(handle, "message").rfind("Error: ", 0), 0u) << text(handle, "message");
    QXIntegerData finished = 0;
    EXPECT_EQ(qxAPIModFinished(conn, handle, &finished), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(finished, 1);
  }
  EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);

  auto const next = create("multiDeviceSyncModule");
  ASSERT_EQ(qxAPIModSetIntegerData(conn, next, "group", 2), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSetString(conn, next, "devices", "dev1234,dev1235"), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSetIntegerData(conn, next, "start", 1), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, next), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(waitUntil("the group taken again", [&] { return nodeInt("/qx/mds/groups/2/locked") == 1; }, pause))
      << text(next, "message");
  EXPECT_NE(text(next, "message"), "Devices are synchronized by another session.");
  EXPECT_EQ(qxAPIModClear(conn, next), QX_SUCCESS) << lastError(conn);
}

class DeviceSettingsThroughC : public ModuleStateThroughC {
 protected:
  DeviceSettingsThroughC() : handle(create("deviceSettings")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(qxAPIModSetString(conn, handle, "path", dir.string().c_str()), QX_SUCCESS) << lastError(conn);
    EXPECT_EQ(qxAPIModSetIntegerData(conn, handle, "throwonerror", 0), QX_SUCCESS);
  }
  ~DeviceSettingsThroughC() override {
    EXPECT_EQ(qxAPIModClear(conn, handle), QX_SUCCESS) << lastError(conn);
    fs::remove_all(dir);
  }
  void start(char const* command) {
    ASSERT_EQ(qxAPIModSetString(conn, handle, "command", command), QX_SUCCESS) << lastError(conn);
    ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  }
  void run(char const* command) {
    start(command);
    ASSERT_TRUE(waitUntil(command, [&] { return integer(handle, "finished") == 1; }, pause));
  }

  fs::path const dir = fs::temp_directory_path() / ("tolva_capi_devset_state_" + std::to_string(::getpid()));
  QXModuleHandle const handle;
};

// A list with a piece that is not a device serial is refused and not kept:
// a read afterwards takes the nodes of the list before, not every device's.
TEST_F(DeviceSettingsThroughC, ARefusedDeviceListIsNotKept) {
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS);
  for (char const* refused : {"dev1234,*", "dev1234/demods", "dev1234,,dev1235"}) {
    SCOPED_TRACE(refused);
    // The set is checked on the module thread: the refusal comes with the
    // set or with the next call on the module.
    std::string error;
    if (qxAPIModSetString(conn, handle, "device", refused) != QX_SUCCESS) error = lastError(conn);
    std::vector<char> buffer(256);
    std::uint32_t length = 0;
    if (qxAPIModGetString(conn, handle, "device", buffer.data(), &length, static_cast<std::uint32_t>(buffer.size())) !=
        QX_SUCCESS) {
      error = lastError(conn);
    }
    EXPECT_NE(error.find("is ill formed"), std::string::npos) << error;
    EXPECT_EQ(text(handle, "device"), "dev1234");
  }
  run("read");
  EXPECT_EQ(text(handle, "errortext"), "");
  std::vector<std::string> const paths = readPaths(handle);
  EXPECT_FALSE(paths.empty());
  for (auto const& p : paths) {
    EXPECT_EQ(p.find("dev1235"), std::string::npos) << p;
    EXPECT_EQ(p.find("dev1236"), std::string::npos) << p;
  }
}

// A set that comes while a save of three devices reads the first one: the
// file keeps what it held and "errortext" says that the save was
// interrupted; a load interrupted alike names the devices not restored.
TEST_F(DeviceSettingsThroughC, AnInterruptedSaveOrLoadSaysSo) {
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234,dev1235,dev1236"), QX_SUCCESS);
  run("save");
  ASSERT_EQ(text(handle, "errortext"), "");
  auto const saved = readFile(dir / "settings.xml");
  // Shared with the hook, which the server keeps beyond this test's body.
  auto const gate = std::make_shared<ReadGate>();
  server.store().onRead("/dev1234/features/devtype", [gate](sim::NodeStore&, std::string const&) { gate->hold(); });

  for (char const* command : {"save", "load"}) {
    SCOPED_TRACE(command);
    QXDoubleData const changed = 1234.5;
    ASSERT_EQ(qxAPISetValueD(conn, "/dev1236/oscs/0/freq", changed), QX_SUCCESS) << lastError(conn);
    gate->arm();
    start(command);
    ASSERT_TRUE(gate->waitReached());
    EXPECT_EQ(qxAPIModSetString(conn, handle, "filename", "settings"), QX_SUCCESS) << lastError(conn);
    gate->release();
    ASSERT_TRUE(waitUntil("the end of the command", [&] { return integer(handle, "finished") == 1; }, pause));
    if (std::string(command) == "save") {
      EXPECT_EQ(text(handle, "errortext"), "Saving of settings interrupted; the file was left as it was.");
      EXPECT_EQ(readFile(dir / "settings.xml"), saved);
    } else {
      EXPECT_EQ(text(handle, "errortext"), "Loading of settings interrupted; not restored: dev1235, dev1236.");
      EXPECT_EQ(nodeDouble("/dev1236/oscs/0/freq"), changed);
    }
  }
  // Not interrupted, the next load restores every device.
  run("load");
  EXPECT_EQ(text(handle, "errortext"), "");
  EXPECT_EQ(nodeDouble("/dev1236/oscs/0/freq"), 10e6);
}

// A module whose thread ended on an error (the server went away under it)
// raises the failure once, then says so on every later read: finished, its
// progress, and the state parameters of its kind.
TEST(ModuleThreadFailureThroughC, EveryLaterReadSaysTheModuleEnded) {
  struct Case {
    char const* kind;
    std::vector<std::pair<char const*, char const*>> setup;  // string parameters before execute
    char const* messagePath;                                 // the state text that tells the error, or null
  };
  std::vector<Case> const cases{
      {"dataAcquisitionModule", {}, nullptr},
      {"impedanceModule", {{"device", "dev7000"}}, "message"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    auto options = vtrInstruments({"dev1234"});
    sim::DeviceSpec impedance;
    impedance.serial = "dev7000";
    impedance.model = DeviceTypeCode::JVIA;
    options.devices.push_back(impedance);
    SimOnLoopback sim(options);
    CapiModule capi;
    ASSERT_TRUE(capi.connect(sim.ports.binmsg));
    ASSERT_TRUE(capi.create(c.kind));
    auto* const conn = capi.conn;
    auto const handle = capi.handle;
    for (auto const& [path, value] : c.setup) {
      ASSERT_EQ(qxAPIModSetString(conn, handle, path, value), QX_SUCCESS) << lastError(conn);
    }
    if (c.messagePath == nullptr) {
      ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "type", 0), QX_SUCCESS) << lastError(conn);
      ASSERT_EQ(qxAPIModSubscribe(conn, handle, "/dev1234/demods/0/sample.x"), QX_SUCCESS) << lastError(conn);
    }
    ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
    sim.server.stop();
    std::string error;
    ASSERT_TRUE(waitUntil(
        "the carried error",
        [&] {
          QXIntegerData finished = 0;
          if (qxAPIModFinished(conn, handle, &finished) != QX_SUCCESS) error = lastError(conn);
          return !error.empty();
        },
        pause));
    for (int read = 0; read < 3; ++read) {
      QXIntegerData finished = 0;
      EXPECT_EQ(qxAPIModFinished(conn, handle, &finished), QX_SUCCESS) << lastError(conn);
      EXPECT_EQ(finished, 1);
      QXDoubleData progress = -1;
      EXPECT_EQ(qxAPIModProgress(conn, handle, &progress), QX_SUCCESS) << lastError(conn);
      EXPECT_TRUE(progress >= 0.0 && progress <= 1.0) << progress;
      if (c.messagePath != nullptr) {
        std::vector<char> buffer(4096);
        std::uint32_t length = 0;
        ASSERT_EQ(qxAPIModGetString(conn, handle, c.messagePath, buffer.data(), &length,
                                    static_cast<std::uint32_t>(buffer.size())),
                  QX_SUCCESS)
            << lastError(conn);
        EXPECT_EQ(std::string(buffer.data(), length == 0 ? 0 : length - 1), "Error: " + error);
      }
    }
  }
}

// The grids a data acquisition module held when its thread ended on an error
// (the server went away, nothing read before) come with the first read after
// the error, and no more with the read after that.
TEST(ModuleThreadFailureThroughC, TheGridsHeldAtTheFailureAreReadAfterIt) {
  SimOnLoopback sim(vtrInstruments({"dev1234"}));
  auto& server = sim.server;
  CapiModule capi;
  ASSERT_TRUE(capi.connect(sim.ports.binmsg));
  auto* const conn = capi.conn;
  ASSERT_EQ(qxAPISetValueD(conn, "/dev1234/demods/0/rate", 10000.0), QX_SUCCESS) << lastError(conn);
  ASSERT_TRUE(capi.create("dataAcquisitionModule"));
  auto const handle = capi.handle;
  ASSERT_EQ(qxAPIModSetString(conn, handle, "device", "dev1234"), QX_SUCCESS) << lastError(conn);
  // Grids of 10 ms, a thousand of them.
  for (auto const& [path, value] : {std::pair{"type", 0}, {"grid/mode", 2}, {"grid/cols", 100}, {"count", 1000}}) {
    ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, path, value), QX_SUCCESS) << lastError(conn);
  }
  ASSERT_EQ(qxAPIModSetDoubleData(conn, handle, "duration", 0.01), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModSubscribe(conn, handle, "/dev1234/demods/0/sample.x"), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS) << lastError(conn);
  // The device time moves 10 ms a step until three grids are done.
  constexpr std::uint64_t kDone = 3;
  double seconds = 0;
  ASSERT_TRUE(waitUntil(
      "three grids",
      [&] {
        server.advanceToSeconds(seconds += 0.01);
        QXDoubleData progress = 0;
        return qxAPIModProgress(conn, handle, &progress) == QX_SUCCESS && progress >= kDone / 1000.0;
      },
      pause));
  server.stop();
  ASSERT_TRUE(waitUntil(
      "the carried error",
      [&] {
        QXIntegerData finished = 0;
        return qxAPIModFinished(conn, handle, &finished) != QX_SUCCESS;
      },
      pause));
  auto const gridsRead = [&] {
    EXPECT_EQ(qxAPIModRead(conn, handle, ""), QX_SUCCESS) << lastError(conn);
    char path[256];
    std::uint32_t type = 0;
    std::uint64_t chunks = 0;
    while (qxAPIModNextNode(conn, handle, path, sizeof path, &type, &chunks) == QX_SUCCESS) {
      if (std::string(path) == "/dev1234/demods/0/sample.x") return chunks;
    }
    return std::uint64_t{0};
  };
  EXPECT_GE(gridsRead(), kDone);
  EXPECT_EQ(gridsRead(), 0u);
}

}  // namespace
}  // namespace tolva::testing
