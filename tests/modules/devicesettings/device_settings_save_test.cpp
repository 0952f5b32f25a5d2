// The device settings module against the simulated server: saving, loading
// and reading the settings of one and two instruments, the settings file it
// writes and reads, and the reactions to bad lists, files and commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/errors/exception.h"
#include "base/threading/exception_carrier.h"
#include "modules/devicesettings/device_settings_save.h"
#include "modules/factory/module_factory.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/failure_of.h"
#include "support/log_capture.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using ::testing::HasSubstr;
using ::testing::StartsWith;

sim::DeviceSpec device(std::string serial, DeviceTypeCode model = DeviceTypeCode::VTRLI) {
  sim::DeviceSpec spec;
  spec.serial = std::move(serial);
  spec.model = model;
  return spec;
}

void writeFile(fs::path const& file, std::string const& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

std::string readFile(fs::path const& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device entries of a settings file as (serial, type), read with the
// property tree's own parser.
std::vector<std::pair<std::string, std::string>> entriesOf(fs::path const& file) {
  pt::ptree document;
  pt::read_xml(file.string(), document);
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto const& [name, child] : document.get_child("settings")) {
    if (name != "deviceSettings") continue;
    entries.emplace_back(child.get<std::string>("<xmlattr>.deviceSerial"),
                         child.get<std::string>("<xmlattr>.deviceType"));
  }
  return entries;
}

class DeviceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tolva_devset_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    sim::SimOptions options;
    options.devices = {device("dev1234"), device("dev1235"), device("dev2000", DeviceTypeCode::JVIA)};
    server = std::make_unique<sim::SimServer>(options);
    auto const port = server->start().binmsg;
    moduleSession = std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{});
    moduleSession->connect();
    session = std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    module = std::make_shared<DeviceSettingsSave>(carrier, *moduleSession, "", "");
    module->setSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
    module->start();
    module->set("path", dir.string());
  }

  void TearDown() override {
    module->stop();
    module.reset();
    session.reset();
    moduleSession.reset();
    server.reset();
    fs::remove_all(dir);
  }

  // Sets the command, executes and waits until the module reports it done.
  void run(std::string const& command) {
    module->set("command", command);
    module->execute();
    ASSERT_TRUE(waitUntil("the end of the command", [&] { return module->getInt("finished") == 1; }));
  }
  std::string errorText() { return module->getString("errortext"); }
  fs::path settingsFile() const { return dir / "settings.xml"; }

  fs::path dir;
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<ClientSession> moduleSession;
  std::unique_ptr<ClientSession> session;
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<DeviceSettingsSave> module;
};

TEST_F(DeviceSettingsTest, SavesLoadsAndReadsOneDevice) {
  module->set("device", std::string("dev1234"));
  run("save");
  EXPECT_EQ(errorText(), "");
  ASSERT_TRUE(fs::exists(settingsFile()));
  EXPECT_EQ(entriesOf(settingsFile()), (std::vector<std::pair<std::string, std::string>>{{"dev1234", "VTRLI"}}));

  session->setDouble("/dev1234/oscs/0/freq", 1234.5);
  run("load");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(session->getDouble("/dev1234/oscs/0/freq"), 10e6);

  run("read");
  CoreNodeTree first;
  module->readNodes(first);
  EXPECT_TRUE(first.contains("/dev1234/oscs/0/freq"));
  CoreNodeTree second;
  module->readNodes(second);
  EXPECT_FALSE(second.contains("/dev1234/oscs/0/freq"));
}

// A command in other letter case runs nothing and says so; the pass completes
// and the module's timestamp moves on.
TEST_F(DeviceSettingsTest, UnknownCommandCompletesWithoutWork) {
  module->set("device", std::string("dev1234"));
  module->set("throwonerror", 0L);
  std::uint64_t stamp = 0;
  module->timestamp(stamp);
  for (std::string command : {"SAVE", " save", ""}) {
    run(command);
    std::uint64_t const before = stamp;
    EXPECT_TRUE(module->timestamp(stamp)) << command;
    EXPECT_GT(stamp, before) << command;
    EXPECT_EQ(errorText(), "Unknown command '" + command + "': the commands are 'read', 'save' and 'load'.");
  }
  EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(DeviceSettingsTest, FileNames) {
  struct Case {
    std::string filename;
    std::string expected;
  };
  for (auto const& c : std::vector<Case>{{"settings", "settings.xml"},
                                         {"a.xml", "a.xml.xml"},
                                         {"a&b", "a&amp;b.xml"},
                                         {"x/../y:z", "xyz.xml"}}) {
    module->set("filename", c.filename);
    module->getString("filename");
    EXPECT_EQ(module->makeFullPathAndFilename().string(), (dir / c.expected).string()) << c.filename;
  }
  module->set("path", std::string());
  module->getString("path");
  EXPECT_EQ(module->makeFullPathAndFilename().string(), "xyz.xml");
}

// A file of another program's layout is neither merged nor replaced; what is
// reported follows throwonerror.
TEST_F(DeviceSettingsTest, OldFormatFileIsLeftAlone) {
  std::string const old = "<?xml version=\"1.0\"?>\n<ui><tab>1</tab></ui>\n";
  writeFile(settingsFile(), old);
  module->set("device", std::string("dev1234"));
  std::string const text =
      "Settings file " + settingsFile().string() + " is an old format file containing only ui settings.";
  for (std::int64_t mode : {0, 2}) {
    module->set("throwonerror", mode);
    LogCapture log;
    run("save");
    EXPECT_EQ(errorText(), text);
    bool logged = false;
    for (auto const& record : log.records()) {
      logged = logged || (record.severity == logging::Severity::error && record.message == text);
    }
    EXPECT_EQ(logged, mode == 0);
  }
  EXPECT_EQ(readFile(settingsFile()), old);
}

// A damaged file stays as it was: the save fails instead of replacing it by
// the saved devices alone.
TEST_F(DeviceSettingsTest, DamagedFileIsNotReplaced) {
  std::string const damaged = "<settings><deviceSettings>";
  writeFile(settingsFile(), damaged);
  module->set("device", std::string("dev1234"));
  module->set("throwonerror", std::int64_t{2});
  run("save");
  // The text says why, as the error raised with "throwonerror" 1 does.
  EXPECT_THAT(errorText(), StartsWith("Error during saving of settings: "));
  EXPECT_THAT(errorText(), HasSubstr(settingsFile().string()));
  EXPECT_EQ(readFile(settingsFile()), damaged);
}

TEST_F(DeviceSettingsTest, SaveReplacesEveryDeviceEntry) {
  module->set("device", std::string("dev1234,dev1235"));
  run("save");
  EXPECT_EQ(entriesOf(settingsFile()),
            (std::vector<std::pair<std::string, std::string>>{{"dev1234", "VTRLI"}, {"dev1235", "VTRLI"}}));
  module->set("device", std::string("dev1235"));
  run("save");
  EXPECT_EQ(entriesOf(settingsFile()), (std::vector<std::pair<std::string, std::string>>{{"dev1235", "VTRLI"}}));
}

// One device takes the first entry of its type whatever the serial; several
// take theirs by serial, a missing one reported and the next still loaded.
TEST_F(DeviceSettingsTest, LoadChoosesEntries) {
  module->set("device", std::string("dev1234"));
  run("save");
  module->set("throwonerror", std::int64_t{0});

  session->setDouble("/dev1235/oscs/0/freq", 77.0);
  module->set("device", std::string("dev1235"));
  run("load");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(session->getDouble("/dev1235/oscs/0/freq"), 10e6);

  module->set("device", std::string("dev2000"));
  run("load");
  EXPECT_EQ(errorText(), "Settings file " + settingsFile().string() +
                             " does not contain suitable device settings for device dev2000");

  session->setDouble("/dev1234/oscs/0/freq", 55.0);
  module->set("device", std::string("dev1235,dev1234"));
  run("load");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(session->getDouble("/dev1234/oscs/0/freq"), 10e6);

  module->set("device", std::string("dev1234,dev1235"));
  run("load");
  EXPECT_EQ(errorText(),
            "Settings file " + settingsFile().string() + " does not contain device settings for device dev1235");
}

TEST_F(DeviceSettingsTest, DeviceListChecks) {
  EXPECT_EQ(generalFailureOf([&] { module->execute(); }),
            "Device has not been set. The parameter /device must be set to a device ID in order for the device "
            "settings module to work.");
  EXPECT_EQ(module->getInt("finished"), 0);
  EXPECT_TRUE(static_cast<CoreModule&>(*module).finished());

  EXPECT_EQ(generalFailureOf([&] {
              module->set("device", std::string("dev1, x"));
              module->getString("device");
            }),
            "One or more device serials in device list 'dev1, x' is ill formed");
  EXPECT_EQ(module->getString("device"), "");

  // A piece that is not a device serial (an empty one, a wildcard, a path) is
  // refused, and the list is not kept: the commands go on with the one before.
  module->set("device", std::string("dev1234"));
  for (char const* refused : {" DEV1234 ,,DEV1235 ", "DEV1234,,", "dev1234,*", "*", "dev1234/demods", "/dev1235"}) {
    SCOPED_TRACE(refused);
    EXPECT_THAT(generalFailureOf([&] {
                  module->set("device", std::string(refused));
                  module->getString("device");
                }),
                HasSubstr("is ill formed"));
    EXPECT_EQ(module->getString("device"), "dev1234");
  }
  // The last refused list was "/dev1235": a read takes dev1234's nodes only.
  run("read");
  EXPECT_EQ(errorText(), "");
  CoreNodeTree tree;
  module->readNodes(tree);
  EXPECT_TRUE(tree.contains("/dev1234/oscs/0/freq"));
  for (auto const& [path, node] : tree) {
    EXPECT_EQ(path.find("/dev1235"), std::string::npos) << path;
    EXPECT_EQ(path.find("/dev2000"), std::string::npos) << path;
  }
  module->set("device", std::string("DEV1234,dev1235"));
  EXPECT_THAT(generalFailureOf([&] {
                module->set("device", std::string("dev1235/oscs"));
                module->getString("device");
              }),
              HasSubstr("is ill formed"));
  run("save");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(entriesOf(settingsFile()),
            (std::vector<std::pair<std::string, std::string>>{{"dev1234", "VTRLI"}, {"dev1235", "VTRLI"}}));
}

// A command left off at an interrupt (a set or a stop request that comes while
// it runs; here while the first device's type is read) says so in
// "errortext": a save leaves the file as it was, a load names the devices it
// did not restore.
TEST_F(DeviceSettingsTest, AnInterruptedCommandSaysWhatItLeftUndone) {
  module->set("device", std::string("dev1234,dev1235,dev2000"));
  run("save");
  ASSERT_EQ(errorText(), "");
  auto const saved = readFile(settingsFile());
  ASSERT_EQ(entriesOf(settingsFile()).size(), 3u);

  // Shared with the hook, which the server keeps beyond this test's body.
  struct Interrupter {
    std::atomic<bool> armed{false};
    std::atomic<bool> byStop{false};
    std::weak_ptr<DeviceSettingsSave> module;
  };
  auto const interrupter = std::make_shared<Interrupter>();
  interrupter->module = module;
  server->store().onRead("/dev1234/features/devtype", [interrupter](sim::NodeStore&, std::string const&) {
    auto const target = interrupter->module.lock();
    if (!target || !interrupter->armed.exchange(false)) return;
    if (interrupter->byStop) {
      target->requestStop();
    } else {
      target->set("filename", std::string("settings"));
    }
  });
  auto& armed = interrupter->armed;
  auto& byStop = interrupter->byStop;
  for (bool const stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop" : "a set");
    byStop = stop;
    module->set("command", std::string("save"));
    armed = true;
    module->execute();
    ASSERT_TRUE(waitUntil("the end of the save", [&] { return module->getInt("finished") == 1; }));
    if (stop) {
      module->stop();
      module->start();
    }
    EXPECT_FALSE(armed);
    EXPECT_EQ(errorText(), "Saving of settings interrupted; the file was left as it was.");
    EXPECT_EQ(readFile(settingsFile()), saved);
  }

  byStop = false;
  session->setDouble("/dev1235/oscs/0/freq", 1234.5);
  module->set("command", std::string("load"));
  armed = true;
  module->execute();
  ASSERT_TRUE(waitUntil("the end of the load", [&] { return module->getInt("finished") == 1; }));
  EXPECT_EQ(errorText(), "Loading of settings interrupted; not restored: dev1235, dev2000.");
  EXPECT_EQ(session->getDouble("/dev1235/oscs/0/freq"), 1234.5);
  EXPECT_EQ(carrier.popException(), nullptr);
}

// throwonerror 1: the module thread hands the error to the carrier, from which
// the session rethrows it to the next call, then completes the command and
// ends. A caller that sees `finished` 1 finds the error already carried, in
// every round (the thread started again for the next, as an execute does).
TEST_F(DeviceSettingsTest, ThrowOnErrorEndsTheThread) {
  module->set("device", std::string("dev1234"));
  module->set("filename", std::string("missing"));
  module->set("command", std::string("load"));
  for (int round = 0; round < 10; ++round) {
    module->execute();
    ASSERT_TRUE(waitUntil("the end of the load", [&] { return module->getInt("finished") == 1; }));
    auto const error = carrier.popException();
    ASSERT_NE(error, nullptr) << "round " << round << ": the load read as finished before its error was carried";
    std::string carried;
    try {
      std::rethrow_exception(error);
    } catch (Exception const& e) {
      carried = e.what();
    }
    EXPECT_THAT(carried, HasSubstr("Error during loading of settings: "));
    EXPECT_THAT(carried, HasSubstr("missing.xml does not exist."));
    // The error was handed over once; the parameters still tell what happened.
    EXPECT_EQ(carrier.popException(), nullptr);
    EXPECT_THAT(errorText(), StartsWith("Error during loading of settings: "));
    EXPECT_THAT(errorText(), HasSubstr("missing.xml does not exist."));
    EXPECT_EQ(module->getInt("finished"), 1);
    ASSERT_TRUE(waitUntil("the end of the thread", [&] { return module->isStopRequested(); }));
    module->stop();
    module->start();
  }
}

// A device that the server does not know fails the save and leaves the file.
TEST_F(DeviceSettingsTest, UnknownDeviceLeavesTheFile) {
  module->set("device", std::string("dev1234"));
  run("save");
  auto const saved = readFile(settingsFile());
  module->set("device", std::string("dev1234,dev9999"));
  module->set("throwonerror", std::int64_t{2});
  run("save");
  EXPECT_THAT(errorText(), StartsWith("Error during saving of settings: "));
  EXPECT_THAT(errorText(), HasSubstr("dev9999"));
  EXPECT_EQ(readFile(settingsFile()), saved);
  run("read");
  EXPECT_THAT(errorText(), StartsWith("Error during device settings read-out: "));
  EXPECT_THAT(errorText(), HasSubstr("dev9999"));
}

// A module stopped and started again keeps its parameters and runs the next
// command; a finish between commands changes nothing of the last result.
TEST_F(DeviceSettingsTest, RestartAfterStop) {
  module->set("device", std::string("dev1234"));
  run("read");
  module->finish();
  module->stop();
  module->start();
  CoreNodeTree tree;
  module->readNodes(tree);
  EXPECT_TRUE(tree.contains("/dev1234/oscs/0/freq"));
  run("save");
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(entriesOf(settingsFile()), (std::vector<std::pair<std::string, std::string>>{{"dev1234", "VTRLI"}}));
}

}  // namespace
}  // namespace tolva::testing
