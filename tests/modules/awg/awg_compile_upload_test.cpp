// Compiling and uploading end to end against the simulated server, on the
// binary message road and on the orchestrator's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "modules/awg/awg_fixture.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::uint8_t> asBytes(std::string const& text) { return {text.begin(), text.end()}; }

bool logHas(LogCapture const& log, std::string const& text) {
  for (auto const& message : log.messages()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

class AwgEndToEnd : public AwgModuleTest, public ::testing::WithParamInterface<Road> {};

TEST_P(AwgEndToEnd, ASourceStringIsCompiledUploadedAndChecked) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)}, GetParam());
  module->set("device", std::string("dev8000"));
  // Set before execute: the compilation waits for it.
  module->set("compiler/sourcestring", std::string(program));
  EXPECT_EQ(module->getString("compiler/sourcestring"), program);
  EXPECT_EQ(status(), "Compilation started");
  EXPECT_EQ(module->getInt("compiler/status"), -1);
  module->execute();
  waitCompiled();

  EXPECT_EQ(module->getInt("compiler/status"), 0);
  EXPECT_EQ(module->getString("elf/file"), "awg_default.elf");
  auto const file = elfDir() / "dev8000_0_awg_default.elf";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_THAT(linesOf(status()),
              ElementsAre("Compilation started", "Detected 1 devices with a total of 1 AWG cores.",
                          "Compiling source string", "Compilation successful", "Uploading ELF file to device dev8000",
                          "File successfully uploaded"));
  auto const bytes = asBytes(readBytes(file));
  auto const uploaded = sim::lastElfUpload(server->store(), "/dev8000/awgs/0/elf/data");
  EXPECT_EQ(uploaded.bytes, bytes);
  EXPECT_EQ(module->getInt("elf/checksum"), uploaded.crc);
  EXPECT_EQ(module->getInt("elf/checksum"), elfCrc16(bytes.data(), bytes.size()));
  EXPECT_EQ(module->getInt("elf/status"), 0);
  EXPECT_EQ(module->getDouble("progress"), 1.0);
  EXPECT_EQ(module->progress(), 1.0);
  EXPECT_EQ(module->getString("compiler/sourcestring"), "");
  EXPECT_EQ(module->getInt("compiler/start"), 0);

  // The same string again compiles again.
  module->set("compiler/sourcestring", std::string("var y = 2;"));
  waitCompiled();
  EXPECT_EQ(module->getInt("compiler/status"), 0);
  EXPECT_NE(sim::lastElfUpload(server->store(), "/dev8000/awgs/0/elf/data").bytes, bytes);
}

INSTANTIATE_TEST_SUITE_P(Roads, AwgEndToEnd, ::testing::Values(Road::binmsg, Road::capnp), roadName);

TEST_F(AwgModuleTest, ChannelGroupingTwoCompilesOneFilePerCoreAfterCappingTheIndex) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  session->setInt("/dev8000/system/awg/channelgrouping", 2);
  LogCapture log;
  module->set("device", std::string("dev8000"));
  module->set("index", std::int64_t{1});
  module->execute();
  compileString();
  EXPECT_EQ(module->getInt("compiler/status"), 0) << status();
  EXPECT_TRUE(logHas(log, "Capping the AWG index to 0 due to channel grouping."));
  auto const lines = linesOf(status());
  for (int core = 0; core < 4; ++core) {
    EXPECT_TRUE(fs::exists(elfDir() / ("dev8000_" + std::to_string(core) + "_awg_default.elf"))) << core;
    auto const announce = "Compiling source string for core " + std::to_string(core + 1) + " of 4";
    EXPECT_NE(std::find(lines.begin(), lines.end(), announce), lines.end()) << announce;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Uploading ELF file to device dev8000, core " + std::to_string(core)),
              lines.end());
    EXPECT_FALSE(sim::lastElfUpload(server->store(), "/dev8000/awgs/" + std::to_string(core) + "/elf/data").bytes.empty());
  }
  EXPECT_EQ(lines[1], "Detected 1 devices with a total of 4 AWG cores.");
  EXPECT_EQ(module->getInt("elf/status"), 0);
}

TEST_F(AwgModuleTest, WarningsOnTheLastCoreMakeStatusTwo) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  module->set("device", std::string("dev8000"));
  module->set("compiler/upload", std::int64_t{0});
  module->execute();
  compileString("var x = 1;\nx = x + 5000000000;");
  EXPECT_EQ(module->getInt("compiler/status"), 2);
  EXPECT_THAT(status(), HasSubstr("is out of range for 32 bits"));
  // Without upload nothing reaches the device.
  EXPECT_TRUE(sim::lastElfUpload(server->store(), "/dev8000/awgs/0/elf/data").bytes.empty());
  EXPECT_EQ(module->getInt("elf/status"), -1);
}

TEST_F(AwgModuleTest, CompileFailuresEndInTheStatus) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  module->execute();
  // No source file, no device: the source is checked first.
  module->set("compiler/start", std::int64_t{1});
  waitCompiled();
  auto lines = linesOf(status());
  EXPECT_EQ(module->getInt("compiler/status"), 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(status(), HasSubstr("Sequencer file to compile missing."));
  EXPECT_EQ(lines.back(), "Compilation failed");

  compileString();
  EXPECT_EQ(module->getInt("compiler/status"), 1);
  EXPECT_THAT(status(), HasSubstr("The device node must be set."));

  module->set("device", std::string("dev8000"));
  compileString("var y = z;");
  EXPECT_EQ(module->getInt("compiler/status"), 1);
  EXPECT_THAT(status(), HasSubstr("unknown variable 'z'"));
  EXPECT_EQ(linesOf(status()).back(), "Compilation failed");
  EXPECT_FALSE(fs::exists(elfDir() / "dev8000_0_awg_default.elf"));

  // A source file below src; the ELF file takes its name.
  std::ofstream(dir / "awg" / "src" / "prog.wavl") << program;
  module->set("compiler/sourcefile", std::string("prog.wavl"));
  module->set("elf/file", std::string());
  module->set("compiler/start", std::int64_t{1});
  waitCompiled();
  EXPECT_EQ(module->getInt("compiler/status"), 0) << status();
  EXPECT_EQ(module->getString("elf/file"), "prog.elf");
  EXPECT_TRUE(fs::exists(elfDir() / "dev8000_0_prog.elf"));
}

// Compiles without upload; the test then shapes the file and uploads it.
class AwgUploadTest : public AwgModuleTest {
 protected:
  void compileOnly(std::string const& serial) {
    module->set("device", serial);
    module->set("compiler/upload", std::int64_t{0});
    module->execute();
    compileString();
    ASSERT_EQ(module->getInt("compiler/status"), 0) << status();
  }
  void upload() {
    module->set("elf/upload", std::int64_t{1});
    waitUploaded();
  }
  // An upload to a core whose progress stays at 37, waiting in its first poll.
  void startHeldUpload() {
    auto held = device("dev8000", DeviceTypeCode::TQAWG8);
    held.elfProgressHold = 37.0;
    start({held});
    compileOnly("dev8000");
    holdUploadPolls = true;
    module->set("elf/upload", std::int64_t{1});
    ASSERT_TRUE(waitForHeldPoll());
  }
};

TEST_F(AwgUploadTest, AFileOffTheWordBorderIsRefused) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  compileOnly("dev8000");
  auto const file = elfDir() / "dev8000_0_awg_default.elf";
  ASSERT_LT(fs::file_size(file), 4096u);
  fs::resize_file(file, 4098);
  upload();
  EXPECT_EQ(linesOf(status()).back(), "Elf upload failed. File length does not match data type border.");
  EXPECT_EQ(module->getInt("elf/status"), 1);
  fs::resize_file(file, 4096);
  upload();
  EXPECT_EQ(module->getInt("elf/status"), 0) << status();
  EXPECT_EQ(sim::lastElfUpload(server->store(), "/dev8000/awgs/0/elf/data").bytes.size(), 4096u);
}

TEST_F(AwgUploadTest, AFileBeyondTheDeviceMemoryIsNotSent) {
  auto small = device("dev8100", DeviceTypeCode::TQAWG4);
  small.options = "CNT";
  start({small});
  compileOnly("dev8100");
  auto const file = elfDir() / "dev8100_0_awg_default.elf";
  // Sparse: the zeros past the image cost no disk.
  fs::resize_file(file, 0x10000000 + 4);
  upload();
  EXPECT_EQ(linesOf(status()).back(), "Error: ELF file too big for device memory.");
  EXPECT_EQ(module->getInt("elf/status"), 1);
  EXPECT_EQ(module->getDouble("progress"), 0.0);
  EXPECT_TRUE(sim::lastElfUpload(server->store(), "/dev8100/awgs/0/elf/data").bytes.empty());
}

TEST_F(AwgUploadTest, WhatIsNoElfImageIsRefusedBeforeAnythingIsSent) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  compileOnly("dev8000");
  auto const file = elfDir() / "dev8000_0_awg_default.elf";
  auto const image = readBytes(file);
  for (auto const& damaged : {std::string(4096, 'x'), image.substr(0, 64), std::string()}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    upload();
    EXPECT_EQ(linesOf(status()).back(), "Elf upload failed.");
    EXPECT_EQ(module->getInt("elf/status"), 1);
  }
  // A file that is not there is named.
  fs::remove(file);
  upload();
  EXPECT_EQ(linesOf(status()).back(), "Elf upload failed. Cannot open ELF file '" + file.string() + "'.");
  EXPECT_TRUE(sim::lastElfUpload(server->store(), "/dev8000/awgs/0/elf/data").bytes.empty());
}

TEST_F(AwgUploadTest, AnOlderFirmwareIsRefusedUnlessItReportsNoRevision) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  compileOnly("dev8000");
  session->setInt("/dev8000/system/slaverevision", 1);
  upload();
  EXPECT_THAT(linesOf(status()).back(), HasSubstr("Elf upload failed. Cannot upload ELF file "));
  EXPECT_THAT(status(), HasSubstr(" to device with bitstream revision 1"));
  EXPECT_EQ(module->getInt("elf/status"), 1);
  session->setInt("/dev8000/system/slaverevision", 0);
  upload();
  EXPECT_EQ(module->getInt("elf/status"), 0) << status();
}

TEST_F(AwgUploadTest, AProgressThatStallsTimesOut) {
  auto held = device("dev8000", DeviceTypeCode::TQAWG8);
  held.elfProgressHold = 37.0;
  start({held});
  compileOnly("dev8000");
  upload();
  EXPECT_EQ(linesOf(status()).back(), "Elf upload failed. Timeout during ELF file download to device.");
  EXPECT_EQ(module->getInt("elf/status"), 1);
  EXPECT_NEAR(module->getDouble("progress"), 0.37, 1e-12);
}

TEST_F(AwgUploadTest, AProgressThatIsNoNumberFailsTheCore) {
  auto held = device("dev8000", DeviceTypeCode::TQAWG8);
  held.elfProgressHold = std::numeric_limits<double>::quiet_NaN();
  start({held});
  compileOnly("dev8000");
  upload();
  EXPECT_EQ(linesOf(status()).back(), "Elf upload failed. Invalid ELF upload progress reported by the device.");
  EXPECT_EQ(module->getInt("elf/status"), 1);
}

TEST_F(AwgUploadTest, ASetDuringAnUploadInterruptsIt) {
  ASSERT_NO_FATAL_FAILURE(startHeldUpload());
  EXPECT_EQ(module->getInt("elf/status"), 2);
  // Two threads set parameters while the upload waits.
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) module->set("elf/file", std::string("other.elf"));
  });
  for (int i = 0; i < 50; ++i) module->set("index", std::int64_t{i % 2});
  other.join();
  releaseUploadPolls();
  waitUploaded();
  EXPECT_EQ(linesOf(status()).back(), "Elf upload interrupted.");
  EXPECT_EQ(module->getInt("elf/status"), 1);
  EXPECT_EQ(module->getString("elf/file"), "other.elf");
}

TEST_F(AwgUploadTest, ADeviceGoneDuringAnUploadFailsItCleanly) {
  ASSERT_NO_FATAL_FAILURE(startHeldUpload());
  server->stop();
  releaseUploadPolls();
  ASSERT_TRUE(waitUntil(
      "the failed upload", [&] { return module->getInt("elf/status") == 1; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
  // The module's thread may end on the lost connection right after the upload failed; its error line then
  // follows the upload's.
  EXPECT_THAT(linesOf(status()), Contains(HasSubstr("Elf upload failed. ")));
}

TEST_F(AwgModuleTest, AModuleStoppedDuringACompileCompilesAgainAfterARestart) {
  start({device("dev8000", DeviceTypeCode::TQAWG8)});
  module->set("device", std::string("dev8000"));
  module->execute();
  module->set("compiler/sourcestring", std::string(program));
  module->stop();
  module->start();
  module->execute();
  compileString();
  EXPECT_EQ(module->getInt("compiler/status"), 0) << status();
  EXPECT_EQ(module->getInt("elf/status"), 0);
}

}  // namespace
}  // namespace tolva::testing
