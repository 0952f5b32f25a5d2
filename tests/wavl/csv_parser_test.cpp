/*
 * Writes small CSV files to a temporary folder, has the CSV parser turn them into waveforms, and
 * checks the samples, markers and error messages. The fixture's read() takes a text to a waveform,
 * and failure() wraps it to give the message of a refused file. The tests cover the file layouts,
 * integers read as device words, and malformed or missing files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "wavl/waveforms/csv_parser.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

class CsvParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder, which TearDown deletes whole.
    dir = fs::temp_directory_path() / ("tolva_csv_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads `content` as a waveform file named "f".
  WaveformFront read(std::string const& content, AwgDeviceType type = AwgDeviceTypeBrenik) {
    auto const path = dir / "f";
    // Binary mode keeps the "\r\n" of some cases as written. The stream is a temporary, so the
    // file is flushed and closed before the parser opens it.
    std::ofstream(path, std::ios::binary) << content;
    WaveformFront w("w", Waveform::File::csv, constants);
    w.file = std::make_shared<Waveform::File>(path.string());
    CsvParser().csvFileToWaveform(w, type);
    return w;
  }

  // Gives the message of the CsvException that reading throws. Another kind of exception passes
  // through and fails the test, and the closing text matches no message expected here.
  std::string failure(std::string const& content, AwgDeviceType type = AwgDeviceTypeBrenik) {
    try {
      read(content, type);
    } catch (CsvException const& e) {
      return e.what();
    }
    return "no failure";
  }

  std::string name() const { return (dir / "f").string(); }

  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeBrenik);
  fs::path dir;
};

TEST_F(CsvParserTest, LayoutsPlaceEverySampleAtItsChannel) {
  struct Case {
    std::string content;
    std::uint16_t channels;
    std::vector<double> data;  // sample-major
  };
  // Under a "% Time" header the first column is dropped. In the last case it falls from 2 back to
  // -2, which starts a second channel, so 1 to 4 and 5 to 8 interleave to 1, 5, 2, 6 and so on. In
  // "1.0\n7\n" the 7 is a plain sample, not a device word.
  Case const cases[] = {
      {"0.1,0.2,0.3\n", 1, {0.1, 0.2, 0.3}},
      {"1.5,2\n0.5,1\n", 2, {1.5, 2, 0.5, 1}},
      {"1.5, 2\r\n\n% note\n  0.5,\t1\r\n", 2, {1.5, 2, 0.5, 1}},
      {"1,2,\n3.0,4\n", 2, {1, 2, 3, 4}},
      {"0.5 % first sample\n", 1, {0.5}},
      {"1.0\n7\n", 1, {1.0, 7.0}},
      {"% Time (s),ch1,ch2\n0,0.1,0.2\n1e-9,0.3,0.4\n", 2, {0.1, 0.2, 0.3, 0.4}},
      {"% Time (s),signal\n-2,1\n-1,2\n1,3\n2,4\n-2,5\n-1,6\n1,7\n2,8\n", 2, {1, 5, 2, 6, 3, 7, 4, 8}},
  };
  for (auto const& c : cases) {
    auto const w = read(c.content);
    EXPECT_EQ(w.signal.channels, c.channels) << c.content;
    EXPECT_EQ(w.signal.data, c.data) << c.content;
    EXPECT_EQ(w.signal.length, c.data.size() / c.channels) << c.content;
  }
}

TEST_F(CsvParserTest, DeviceWordsCarryMarkersAndRangeFollowsTheDevice) {
  // Without a header, a file of whole numbers holds device words: the two low bits are the marker,
  // the rest is the sample. So 0, 1 and 3 share the sample 0 and differ in the marker; together
  // they use marker bits 3.
  auto const w = read("0\n1\n3\n", AwgDeviceTypeAlvek);
  EXPECT_EQ(w.signal.data, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(w.signal.marker, (std::vector<std::uint8_t>{0, 1, 3}));
  EXPECT_EQ(w.signal.markerBits, (std::vector<std::uint8_t>{3}));

  std::string const outOfRange = "value in CSV file '" + name() + "' (line 0) out of range";
  for (auto const type : {AwgDeviceType{1}, AwgDeviceType{4}}) {
    EXPECT_EQ(failure("0x10000\n", type), outOfRange) << type;
  }
  for (auto const type : {AwgDeviceType{2}, AwgDeviceType{8}, AwgDeviceType{16}, AwgDeviceType{32}}) {
    // 0x10000 is 65536: its two low bits are 0, and 65536 / 4 = 16384 is the sample's code on a
    // full scale of 32767.
    auto const wide = read("0x10000\n", type);
    EXPECT_DOUBLE_EQ(wide.signal.data[0], 16384.0 / 32767.0) << type;
    EXPECT_EQ(wide.signal.marker[0], 0) << type;
  }
  EXPECT_EQ(failure("-1\n"), outOfRange);
  EXPECT_EQ(failure("0x40000\n"), outOfRange);
}

TEST_F(CsvParserTest, MalformedFilesAreRefused) {
  std::string const inconsistent = "CSV file '" + name() + "' has an inconsistent number of channels";
  std::string const empty = "CSV file '" + name() + "' exists but is empty";
  struct Case {
    std::string content, message;
  };
  // In the first time-column case -2, -1, 1 gives one channel three samples, and the second -2
  // gives the next channel just one. Comments and blank lines are no data, so a file of those
  // counts as empty.
  Case const cases[] = {
      {",1,2\n", inconsistent},
      {"1.0,2.0\n3.0\n", inconsistent},
      {"1.0,2.0,3.0\n4.0,5.0\n", inconsistent},  // one line per channel, second line short
      {"", empty},
      {"% only a comment\n\n", empty},
      {"1.0,x\n", "wrong value in CSV file '" + name() + "' (line 1), only numerical values are allowed"},
      // A line with more values than the header's channels.
      {"% Time (s),a,b\n0,1,2,3\n1,4,5\n2,6,7\n", inconsistent},
      // Channels of unequal length, and a time column that never falls.
      {"% Time (s),signal\n-2,1\n-1,2\n1,3\n-2,5\n", inconsistent},
      {"% Time (s),signal\n-2,1\n-1,2\n1,3\n2,4\n-2,5\n-1,6\n1,7\n", inconsistent},
      {"% Time (s),signal\n1,1\n2,2\n", inconsistent},
      {"% Time (s),signal\n1,1\n2,2\n-1,3\n-2,4\n", inconsistent},
      {"% Time (s),signal\nabc,1\n", "wrong value in CSV file '" + name() + "' (line 2), only numerical values are allowed"},
  };
  for (auto const& c : cases) EXPECT_EQ(failure(c.content), c.message) << c.content;

  WaveformFront missing("w", Waveform::File::csv, constants);
  missing.file = std::make_shared<Waveform::File>((dir / "none").string());
  EXPECT_THROW(CsvParser().csvFileToWaveform(missing, AwgDeviceTypeBrenik), CsvException);
  // A waveform whose file was never set is refused with an exception as well.
  WaveformFront noFile("w", Waveform::File::csv, constants);
  try {
    CsvParser().csvFileToWaveform(noFile, AwgDeviceTypeBrenik);
    FAIL();
  } catch (CsvException const& e) {
    EXPECT_STREQ(e.what(), "no waveform with the name '%1%' found");
  }
}

}  // namespace
}  // namespace tolva
