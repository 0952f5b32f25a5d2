/*
 * Builds small node trees in memory, saves them through `ZViewInterface` into a temporary
 * directory and compares the text files written there. The layout comes from a template file under
 * the same directory: its last line is the pattern of a data row, and the lines before it form the
 * header. Plain impedance samples share one header across saves, while sweep waves carry one each.
 * Paths join the interface's name and number with the node path, as in
 * `z_003/dev1_imps_0_sample_00000.txt`.
 */
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/zview/zview_file.h"
#include "files_fixture.h"
#include "node_fixtures.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::chunkedNode;

class ZViewTest : public testing::TempDirTest {
 protected:
  // Splits at "\n" only, so a "\r" stays at the end of its line. Text that ends in a newline
  // yields an empty last piece, which is dropped; without that newline the last real line would be
  // lost instead.
  std::vector<std::string> lines(std::string const& relative) const {
    std::string text = readFile(path(relative));
    std::vector<std::string> result;
    boost::algorithm::split(result, text, boost::algorithm::is_any_of("\n"));
    result.pop_back();
    return result;
  }
};

// The impedance 10 - 1i gives the magnitude sqrt(101) = 10.04988 that the `${absz}` column is
// checked against.
CoreImpedanceSample impedance(std::uint64_t timestamp, double frequency) {
  CoreImpedanceSample s;
  s.timestamp = timestamp;
  s.frequency = frequency;
  s.drive = 0.5;
  s.bias = 0.25;
  s.realz = 10;
  s.imagz = -1;
  return s;
}

TEST_F(ZViewTest, ImpedanceFileFromTheBuiltInTemplate) {
  auto node = chunkedNode<CoreImpedanceSample>({{impedance(1000, 2000), impedance(1000 + 210, 3000)}}, false);
  // One tick is 1/210 s, so the samples 210 ticks apart land at 0 and 1 second in the fourth
  // column.
  node->setTimeBase(1.0 / 210);
  (*node->begin())->header->systemTime = 1700000000;
  CoreNodeTree tree;
  tree.insert("/dev1/imps/0/sample", node);
  // A node of plain doubles in the same tree must be passed over without a file.
  tree.insert("/dev1/other", chunkedNode<CoreDouble>({{CoreDouble(1, 1)}, {}, {}}));
  ZViewInterface zview(dir(), "z", 3, true);
  EXPECT_EQ(zview.save(tree), 3u);

  std::string const tmpl = readFile(path("Quenvar/Meridan/WebServer/savefile_template.txt"));
  EXPECT_EQ(tmpl, kZViewTemplate);
  EXPECT_EQ(tmpl.size(), 1000u);
  // Of the 25 template lines, 24 are header and one is the row pattern, so two samples make 24 + 2
  // = 26 lines and the first row is `file[24]`.
  EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 25);

  auto const file = lines("z_003/dev1_imps_0_sample_00000.txt");
  ASSERT_EQ(file.size(), 26u);
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 in UTC, so the result must not
  // depend on the local time zone.
  EXPECT_EQ(file[3], "  Date:                       11-14-2023\r");
  EXPECT_EQ(file[4], "  Time:                       22:13:20\r");
  // Streamed samples report 0 points although two rows follow; a sweep reports its real length.
  EXPECT_EQ(file[21], "  Data Points:                0\r");
  EXPECT_EQ(file[24] + "\n",
            "2.000000e+03\t5.000000e-01\t2.500000e-01\t0.000000e+00\t1.000000e+01\t-1.000000e+00\t0.0000E+00\t0\t0\r\n");
  EXPECT_THAT(file[25], ::testing::StartsWith("3.000000e+03\t5.000000e-01\t2.500000e-01\t1.000000e+00\t"));
  EXPECT_FALSE(exists(path("z_003/dev1_other_00000.txt")));
  // The template written by the same save is not counted.
  EXPECT_EQ(zview.getBytesSaved(), readFile(path("z_003/dev1_imps_0_sample_00000.txt")).size());
}

TEST_F(ZViewTest, EditedTemplateAndAppendingSaves) {
  boost::filesystem::create_directories(path("Quenvar/Meridan/WebServer"));
  // In the header line, an unknown name and the row-only `${counter}` stay as literal text.
  writeFile(path("Quenvar/Meridan/WebServer/savefile_template.txt"),
            "${month_str} ${numpoints} ${grid_mode} ${unknown} ${counter}\n${counter}:${frequency}:${flags}:${absz}\n");
  ZViewInterface zview(dir(), "e", 0, false);
  auto first = chunkedNode<CoreImpedanceSample>({{impedance(5, 1000)}}, false);
  (*first->begin())->header->systemTime = 1700000000;
  CoreNodeTree tree;
  tree.insert("/dev1/imp", first);
  zview.save(tree);
  auto second = chunkedNode<CoreImpedanceSample>({{impedance(6, 1500)}}, false);
  CoreNodeTree next;
  next.insert("/dev1/imp", second);
  // The row counter runs on from the first save, so this row starts with 1.
  zview.save(next);
  // Integers given to "%e" stay integers; the later save appends without a header.
  EXPECT_THAT(lines("e_000/dev1_imp_00000.txt"),
              ElementsAre("Nov 0 off ${unknown} ${counter}", "0:1.000000e+03:0:1.004988e+01",
                          "1:1.500000e+03:0:1.004988e+01"));
}

TEST_F(ZViewTest, EverySweepWaveBringsItsHeader) {
  boost::filesystem::create_directories(path("Quenvar/Meridan/WebServer"));
  writeFile(path("Quenvar/Meridan/WebServer/savefile_template.txt"),
            "points ${numpoints}\n${counter} ${frequency} ${time_sec} ${realz}\n");
  auto wave = [](double base) {
    CoreSweeperWave w(CoreSweeperWave::ImpedanceResult, 2, 0, 0, 0);
    w.insertData("frequency", std::vector<double>{base, base * 2});
    // With a time base of 0.5, the second point lies (300 - 100) * 0.5 = 100 seconds after the
    // first.
    w.insertData("nexttimestamp", std::vector<unsigned long>{100, 300});
    return w;
  };
  auto node = chunkedNode<CoreSweeperWave>({{wave(1000)}, {wave(10)}}, false);
  node->setTimeBase(0.5);
  CoreNodeTree tree;
  tree.insert("/dev1/sweep", node);
  ZViewInterface zview(dir(), "s", 0, true);
  zview.save(tree);
  auto const file = lines("s_000/dev1_sweep_00000.txt");
  // Two waves of one header line and two rows each; the counter starts again at 0 in the second.
  ASSERT_EQ(file.size(), 6u);
  EXPECT_EQ(file[0], "points 2");
  EXPECT_THAT(file[1], ::testing::StartsWith("0 1.000000000000e+03 0.000000e+00 "));
  EXPECT_THAT(file[2], ::testing::StartsWith("1 2.000000000000e+03 1.000000e+02 "));
  EXPECT_EQ(file[3], "points 2");
  EXPECT_THAT(file[4], ::testing::StartsWith("0 1.000000000000e+01 0.000000e+00 "));
}

// A demodulator sweep has no impedance columns: alone it is refused and writes no file (its rows would be
// NaN); beside an impedance sweep it is left out.
TEST_F(ZViewTest, ADemodulatorSweepIsRefusedAndWritesNoFile) {
  auto sweep = [](CoreSweeperWave::ResultType type) {
    CoreSweeperWave w(type, 2, 0, 0, 0);
    w.insertData("frequency", std::vector<double>{1e3, 2e3});
    return chunkedNode<CoreSweeperWave>({{w}}, false);
  };
  CoreNodeTree demod;
  demod.insert("/dev1/demods/0/sample", sweep(CoreSweeperWave::DemodResult));
  ZViewInterface zview(dir(), "d", 0, true);
  try {
    zview.save(demod);
    // Reached only if the save does not throw, which would otherwise pass unnoticed.
    ADD_FAILURE() << "saved";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Nothing to save as ZView: the format takes impedance samples and impedance sweeps.");
  }
  EXPECT_FALSE(exists(path("d_000/dev1_demods_0_sample_00000.txt")));
  EXPECT_EQ(zview.getBytesSaved(), 0u);

  CoreNodeTree both;
  both.insert("/dev1/demods/0/sample", sweep(CoreSweeperWave::DemodResult));
  both.insert("/dev1/imps/0/sample", sweep(CoreSweeperWave::ImpedanceResult));
  ZViewInterface mixed(dir(), "m", 0, true);
  mixed.save(both);
  EXPECT_FALSE(exists(path("m_000/dev1_demods_0_sample_00000.txt")));
  auto const file = lines("m_000/dev1_imps_0_sample_00000.txt");
  ASSERT_EQ(file.size(), 26u);
  // Sweep frequencies carry twelve decimals, where streamed samples carry six.
  EXPECT_THAT(file[24], ::testing::StartsWith("1.000000000000e+03\t"));
}

}  // namespace
}  // namespace tolva
