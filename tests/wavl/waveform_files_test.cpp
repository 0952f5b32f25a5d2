// The waveform tables of a compilation read CSV waveform files through the
// parse cache they are given.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "wavl/common/device_constants.h"
#include "wavl/waveforms/wavetable_front.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {
namespace {

// Gives each test a fresh folder with a four-sample CSV file. The cache folder is not created
// here, so its existence shows that a table wrote to it.
class WaveformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::ofstream(csv) << "0.5\n-0.25\n1\n0\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    // Iterating a folder that does not exist would throw, so a missing cache counts as empty.
    if (!std::filesystem::exists(cacheDir)) return names;
    for (auto const& entry : std::filesystem::directory_iterator(cacheDir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets tests address entries by position.
    std::sort(names.begin(), names.end());
    return names;
  }

  DeviceConstants constants = getDeviceConstants(AwgDeviceType(2));
  // The process id keeps parallel runs apart. dir must stay declared before csv and cacheDir,
  // whose initializers use it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tolva_wave_files" + std::to_string(::getpid()));
  std::filesystem::path csv = dir / "w.csv";
  std::filesystem::path cacheDir = dir / ".cache";
};

TEST_F(WaveformFiles, TheFrontTableReadsThroughItsCache) {
  WavetableFront table(constants, 0, 1u << 20, cacheDir);
  auto const w = table.newWaveformFromFile("w", csv.string(), Waveform::File::csv);
  table.loadWaveform(w);
  EXPECT_EQ(w->signal.data, (std::vector<double>{0.5, -0.25, 1, 0}));
  auto const files = cacheFiles();
  ASSERT_EQ(files.size(), 3u);
  // The entry's name is 48 characters long and starts with csv, which also sorts it ahead of
  // index.
  EXPECT_EQ(files[0].size(), 3u + 40u + 5u);
  EXPECT_EQ(files[0].rfind("csv", 0), 0u);
  EXPECT_EQ(files[1], "index");
  EXPECT_EQ(files[2], "index.lock");

  // The table of the later stage, over the same folder, reads the same
  // samples and stores nothing new.
  WavetableIR ir(table, constants, 0, 1u << 20, cacheDir);
  auto const again = ir.getWaveformByName("w");
  ASSERT_NE(again, nullptr);
  // Emptying the samples first proves that the next call really fills them again.
  again->signal.data.clear();
  ir.loadWaveform(again);
  EXPECT_EQ(again->signal.data, (std::vector<double>{0.5, -0.25, 1, 0}));
  EXPECT_EQ(cacheFiles(), files);
}

TEST_F(WaveformFiles, WithoutACacheNothingIsWritten) {
  // A cache size of 0 turns caching off even though a folder is given; the samples still load.
  WavetableFront table(constants, 0, 0, cacheDir);
  auto const w = table.newWaveformFromFile("w", csv.string(), Waveform::File::csv);
  table.loadWaveform(w);
  EXPECT_EQ(w->signal.data.size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(cacheDir));
}

TEST_F(WaveformFiles, AMissingFileIsATableError) {
  WavetableFront table(constants, 0, 0, cacheDir);
  // Declaring the waveform does not fail on the absent file; the error comes when it is loaded.
  auto const w = table.newWaveformFromFile("w", (dir / "missing.csv").string(), Waveform::File::csv);
  EXPECT_THROW(table.loadWaveform(w), WavetableException);
}

}  // namespace
}  // namespace tolva
