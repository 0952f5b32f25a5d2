// The numbers of the CSV export, formatted directly, read as an output stream
// of the writer's locale wrote them before; byte counts that follow the text.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/csv/csv_interface.h"
#include "files/csv/csv_text.h"
#include "files_fixture.h"
#include "node_fixtures.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using testing::chunkedNode;

// What an output stream of `locale` with default flags makes of `value`.
template <class V>
std::string streamed(V const& value, int precision = 6, std::locale const& locale = std::locale::classic()) {
  // Serves as the reference for the tests below. The locale is set explicitly because a new stream
  // would otherwise take the global one, and 6 is the default precision of a stream.
  std::ostringstream out;
  out.imbue(locale);
  out.precision(precision);
  out << value;
  return out.str();
}

std::vector<double> edgeDoubles() {
  double const inf = std::numeric_limits<double>::infinity();
  // Many of these lie where the text changes its form at 6 digits: 999999.4 reads 999999, but
  // 999999.5 rounds up and reads 1e+06; 1e-4 reads 0.0001, but 1e-5 reads 1e-05. There are 37
  // values, a number that the wave test below relies on.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3, 2.0 / 3, 0.5, 2.5, 1e-5, 1e-4, 0.0001234565,
                                9.999995, 99999.95, 123456.5, 999999.4, 999999.5, 1e6, 1234565, 1234575,
                                1234567.891234567, 123456789012345, 9007199254740993.0, 1e15, 1e16, 1e17, 1e21,
                                1e-300, 5e-324, std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(), inf, -inf,
                                std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  // And any bit pattern at all.
  std::mt19937_64 random(52);
  // The fixed seed gives the same 3000 values on each run, so a failure can be repeated. memcpy
  // carries the bits over without converting the number.
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t const bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  return values;
}

class CsvNumbersTest : public testing::TempDirTest {
 protected:
  // Splitting leaves an empty piece behind the final line break, which is dropped. Empty lines
  // further up are kept, and an empty file gives no lines.
  std::vector<std::string> lines(std::string const& relative) const {
    std::string const text = readFile(path(relative));
    std::vector<std::string> result;
    boost::algorithm::split(result, text, boost::algorithm::is_any_of("\n"));
    if (!result.empty() && result.back().empty()) result.pop_back();
    return result;
  }
};

TEST_F(CsvNumbersTest, RowsHoldWhatTheStreamWrote) {
  std::vector<double> const values = edgeDoubles();
  std::vector<CoreDouble> doubles;
  std::vector<CoreDemodSample> demods;
  std::vector<CoreInteger> integers;
  std::string expectedDoubles = "chunk; timestamp; value\n";
  std::string expectedDemods = "chunk; timestamp; x; y; freq; phase; dio; trigger; auxin0; auxin1\n";
  std::string expectedIntegers = "chunk; timestamp; value\n";
  std::int64_t const extremes[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  for (std::size_t i = 0; i < values.size(); ++i) {
    double const v = values[i];
    // Odd rows count down from the largest 64-bit value, so timestamps of 20 digits are covered as
    // well as short ones.
    std::uint64_t const ts = i % 2 == 0 ? i : std::numeric_limits<std::uint64_t>::max() - i;
    doubles.emplace_back(ts, v);
    expectedDoubles += "0; " + streamed(ts) + "; " + streamed(v) + "\n";
    CoreDemodSample s;
    s.timestamp = ts;
    s.x = v;
    s.y = -v;
    s.frequency = v;
    // Taken from the other end of the list, so that the columns of a row differ and a mixed-up
    // order would show.
    s.phase = values[values.size() - 1 - i];
    s.dio = static_cast<std::uint32_t>(ts);
    s.trigger = std::numeric_limits<std::uint32_t>::max();
    s.auxin0 = static_cast<float>(v);
    s.auxin1 = v * 1e-3;
    demods.push_back(s);
    // The frequency is written with 14 digits, the other floating-point columns with 6.
    expectedDemods += "0; " + streamed(ts) + "; " + streamed(s.x) + "; " + streamed(s.y) + "; " +
                      streamed(s.frequency, 14) + "; " + streamed(s.phase) + "; " + streamed(s.dio) + "; " +
                      streamed(s.trigger) + "; " + streamed(s.auxin0) + "; " + streamed(s.auxin1) + "\n";
    // The row number is added only where the extreme is 0, since adding it to the largest value
    // would overflow. Row 4 gives 4, row 5 gives -1, row 6 the smallest value and row 7 the
    // largest.
    std::int64_t const n = extremes[i % 4] + (i % 4 == 0 ? static_cast<std::int64_t>(i) : 0);
    integers.emplace_back(ts, n);
    expectedIntegers += "0; " + streamed(ts) + "; " + streamed(n) + "\n";
  }
  CoreNodeTree tree;
  tree.insert("/d/doubles", chunkedNode<CoreDouble>({doubles}, false));
  tree.insert("/d/demod", chunkedNode<CoreDemodSample>({demods}, false));
  tree.insert("/d/integers", chunkedNode<CoreInteger>({integers}, false));
  CSVInterface csv(dir(), "n", 0, 0, "; ", true);
  csv.save(tree, "C");
  EXPECT_EQ(readFile(path("n_000/d_doubles_00000.csv")), expectedDoubles);
  EXPECT_EQ(readFile(path("n_000/d_demod_00000.csv")), expectedDemods);
  EXPECT_EQ(readFile(path("n_000/d_integers_00000.csv")), expectedIntegers);
}

TEST_F(CsvNumbersTest, WavesAndVectorsHoldWhatTheStreamWrote) {
  std::vector<double> const all = edgeDoubles();
  // Takes just the 37 handwritten values and none of the random ones. A change to that list also
  // changes the index 36 and the counts 37, 39 and 18 used below.
  std::vector<double> const values(all.begin(), all.begin() + 37);
  std::vector<float> floats;
  for (double v : values) floats.push_back(static_cast<float>(v));
  // With these two the float list has 37 + 2 = 39 entries.
  floats.push_back(std::numeric_limits<float>::denorm_min());
  floats.push_back(std::numeric_limits<float>::max());

  CorePwaWave pwa;
  pwa.timestamp = 1;
  pwa.frequency = 1e6 / 3;
  pwa.bins.resize(2);
  pwa.bins[0].x = values[2];
  pwa.bins[1].x = values[36];
  CoreSweeperWave sweep(CoreSweeperWave::DoubleResult, values.size(), 0, 0, 0);
  sweep.updateTimestamp(2);
  sweep.insertData("grid", values);
  sweep.insertData("value", values);
  CoreScopeWave scope;
  scope.sampleformat = 2;
  scope.floatData.assign(floats.begin(), floats.end());
  std::vector<std::complex<double>> complex;
  // Pairs up neighbours. An odd 37 values give 18 pairs, and the last value is left over.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) complex.emplace_back(values[i], values[i + 1]);
  CoreNodeTree tree;
  tree.insert("/pwa", chunkedNode<CorePwaWave>({{pwa}}, false));
  tree.insert("/sweep", chunkedNode<CoreSweeperWave>({{sweep}}, false));
  tree.insert("/scope", chunkedNode<CoreScopeWave>({{scope}}, false));
  tree.insert("/vector", chunkedNode<CoreVectorData>(
                             {{CoreVectorData(floats), CoreVectorData(values), CoreVectorData(complex)}}, false));
  CSVInterface csv(dir(), "w", 0, 0, ";", true);
  csv.save(tree, "C");

  // Puts the separator in front of each value, so the result can follow directly on the fixed
  // columns of a line.
  auto joined = [](auto const& list, int precision) {
    std::string text;
    for (auto const& v : list) text += ";" + streamed(v, precision);
    return text;
  };
  std::vector<double> widened(floats.begin(), floats.end());
  auto const pwaLines = lines("w_000/pwa_00000.csv");
  ASSERT_EQ(pwaLines.size(), 6u);
  // The frequency needs 16 digits: 1e6 / 3 reads 333333.3333333333 here, but would read 333333
  // with 6.
  EXPECT_EQ(pwaLines[1], "0;1;0;" + streamed(pwa.frequency, 16) + ";1;0;0;0;0;0;0");
  EXPECT_EQ(pwaLines[3], "0;1;2;x" + joined(std::vector<double>{values[2], values[36]}, 6));
  // The file holds more lines than the two fields inserted here, so only these two are looked for,
  // in any order. The grid has 16 digits, the other field 6.
  EXPECT_THAT(lines("w_000/sweep_00000.csv"),
              ::testing::IsSupersetOf({"0;2;37;grid" + joined(values, 16), "0;2;37;value" + joined(values, 6)}));
  EXPECT_THAT(lines("w_000/scope_00000.csv")[1], ::testing::EndsWith(";39" + joined(widened, 6)));
  auto const vectorLines = lines("w_000/vector_00000.csv");
  ASSERT_EQ(vectorLines.size(), 4u);
  EXPECT_EQ(vectorLines[1], "0;0;39" + joined(floats, 6));
  EXPECT_EQ(vectorLines[2], "0;0;37" + joined(values, 6));
  // The count is that of complex numbers, 18, not of their 36 parts.
  EXPECT_EQ(vectorLines[3], "0;0;18" + joined(complex, 6));
}

// A locale whose numbers read otherwise than the classic one: decimal comma,
// digits grouped by three with points.
struct CommaNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The byte with the value 3, not the character "3": each byte gives the size of a group. So
  // 1234567 reads 1.234.567.
  std::string do_grouping() const override { return "\3"; }
};

TEST(CsvText, NumbersOfAnyLocaleAreWhatItsStreamWrites) {
  // The locale takes over the facet and deletes it when the last copy goes, so no delete is
  // needed.
  std::locale const comma(std::locale::classic(), new CommaNumbers);
  for (std::locale const& locale : {std::locale::classic(), comma}) {
    CSVText text;
    text.setLocale(locale);
    std::string expected;
    for (double v : edgeDoubles()) {
      // Ending with 3 after 16 shows that each call uses its own precision, whatever came before.
      for (int precision : {6, 14, 16, 3}) {
        text.putDouble(v, precision);
        text << ';';
        expected += streamed(v, precision, locale) + ";";
      }
    }
    std::int64_t const integers[] = {0, -7, 1234567, std::numeric_limits<std::int64_t>::min()};
    for (std::int64_t n : integers) {
      // The narrowing wraps modulo 65536: 1234567 becomes -10617 as a 16-bit number. Likewise -7
      // becomes 18446744073709551609 as an unsigned one.
      text << n << static_cast<std::uint64_t>(n) << static_cast<std::int16_t>(n) << ' ';
      expected += streamed(n, 6, locale) + streamed(static_cast<std::uint64_t>(n), 6, locale) +
                  streamed(static_cast<std::int16_t>(n), 6, locale) + " ";
    }
    // Expected with 6 digits although the last putDouble() used 3, so a precision given there must
    // not stick. With the comma locale the first number reads (1.234,5,-0,25).
    text << std::complex<double>(1234.5, -0.25) << std::complex<float>(1e7f, 2.5f) << 'c' << "text";
    expected += streamed(std::complex<double>(1234.5, -0.25), 6, locale) +
                streamed(std::complex<float>(1e7f, 2.5f), 6, locale) + "ctext";
    EXPECT_EQ(text.view(), expected) << locale.name();
  }
}

TEST_F(CsvNumbersTest, ByteCountsFollowTheTextAcrossBlocksFilesAndSaves) {
  std::vector<CoreDemodSample> samples(30000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].timestamp = i;
    samples[i].x = 1.0 / static_cast<double>(i + 3);
  }
  CoreNodeTree tree;
  tree.insert("/d", chunkedNode<CoreDemodSample>({samples}, false));
  CSVInterface csv(dir(), "b", 0, 0, "; ", false);
  // The file object is put into the map before the save, which must use it and not make its own;
  // otherwise the lower limit set next would have no effect.
  csv.files["/d"] = std::make_shared<CSVFile>("/d", dir(), "b", csv.structure);
  csv.files["/d"]->maxBytes = 1000000;
  csv.save(tree, "C");
  // Saved again, the rows go on in the last file.
  csv.save(tree, "C");

  std::uint64_t total = 0;
  std::size_t rows = 0;
  int files = 0;
  // The digit is appended to four zeros, so this finds files up to number 9.
  for (; exists(path("b_000/d_0000" + std::to_string(files) + ".csv")); ++files) {
    std::string const name = "b_000/d_0000" + std::to_string(files) + ".csv";
    std::string const text = readFile(path(name));
    total += text.size();
    auto const fileLines = lines(name);
    // Each file starts with one header line, which is no row. A header repeated by the second save
    // would be counted as a row and break the total below.
    rows += fileLines.size() - 1;
    if (exists(path("b_000/d_0000" + std::to_string(files + 1) + ".csv"))) {
      // A file ends with the first row that takes it past the limit.
      EXPECT_GT(text.size(), 1000000u) << name;
      // Takes off the last line and its line break; what stood in the file before that row must
      // not have passed the limit.
      EXPECT_LE(text.size() - fileLines.back().size() - 1, 1000000u) << name;
    }
  }
  // At least three files, so that the change to a new file happened more than once.
  EXPECT_GE(files, 3);
  EXPECT_EQ(rows, 60000u);
  // The counter must cover both saves and all files, headers included.
  EXPECT_EQ(csv.getBytesSaved(), total);
}

TEST_F(CsvNumbersTest, ValuesLongerThanABlockGoOutWhole) {
  std::vector<double> const all = edgeDoubles();
  // Filled with whole copies of the list of 37 + 3000 = 3037 values until 60000 is reached: 20
  // copies, 60740 values. The exact number is therefore taken from size() below.
  std::vector<double> values;
  while (values.size() < 60000) values.insert(values.end(), all.begin(), all.end());
  CoreScopeWave scope;
  scope.sampleformat = 2;
  scope.floatData.assign(values.begin(), values.end());
  CoreSweeperWave sweep(CoreSweeperWave::DoubleResult, values.size(), 0, 0, 0);
  sweep.insertData("grid", values);
  CoreNodeTree tree;
  // The same wave twice, so the two long rows can be compared: nothing of the first may be lost or
  // run over into the second.
  tree.insert("/scope", chunkedNode<CoreScopeWave>({{scope, scope}}, false));
  tree.insert("/sweep", chunkedNode<CoreSweeperWave>({{sweep}}, false));
  tree.insert("/vector", chunkedNode<CoreVectorData>({{CoreVectorData(values)}}, false));
  CSVInterface csv(dir(), "l", 0, 0, ";", true);
  csv.save(tree, "C");

  std::string floats;
  std::string precise;
  std::string plain;
  for (double v : values) {
    // The scope wave stores floats, so the expected text goes through float as well and loses the
    // same digits.
    floats += ";" + streamed(static_cast<double>(static_cast<float>(v)));
    precise += ";" + streamed(v, 16);
    plain += ";" + streamed(v);
  }
  std::string const count = ";" + std::to_string(values.size());
  auto const scopeLines = lines("l_000/scope_00000.csv");
  ASSERT_EQ(scopeLines.size(), 3u);
  EXPECT_TRUE(boost::algorithm::ends_with(scopeLines[1], count + floats));
  EXPECT_EQ(scopeLines[1], scopeLines[2]);
  EXPECT_THAT(lines("l_000/sweep_00000.csv"),
              ::testing::Contains("0;0;" + std::to_string(values.size()) + ";grid" + precise));
  EXPECT_EQ(lines("l_000/vector_00000.csv").at(1), "0;0" + count + plain);
  std::uint64_t total = 0;
  for (char const* name : {"l_000/scope_00000.csv", "l_000/sweep_00000.csv", "l_000/vector_00000.csv"}) {
    total += readFile(path(name)).size();
  }
  // Rows longer than a block must be counted in full too, so the counter has to equal the sizes on
  // disk.
  EXPECT_EQ(csv.getBytesSaved(), total);
}

TEST_F(CsvNumbersTest, FailedWriteNamesTheFileWhereverItHappens) {
  // One row fails when the file closes, many as soon as a block goes out.
  for (std::size_t count : {1, 40000}) {
    // Both passes use the same path. The folder may already exist, and remove() takes away the
    // link of the first pass, not the device it points to.
    boost::filesystem::create_directories(path("f_000"));
    boost::filesystem::remove(path("f_000/x_00000.csv"));
    boost::filesystem::create_symlink("/dev/full", path("f_000/x_00000.csv"));
    std::vector<CoreDouble> values;
    for (std::size_t i = 0; i < count; ++i) values.emplace_back(i, 0.5);
    CoreNodeTree tree;
    tree.insert("/x", chunkedNode<CoreDouble>({values}, false));
    CSVInterface csv(dir(), "f", 0, 0, "; ", true);
    try {
      csv.save(tree, "C");
      // The error has to come out of save() itself; a failure noticed only when `csv` is destroyed
      // would end up here.
      ADD_FAILURE() << "a full disk went unnoticed with " << count << " rows";
    } catch (Exception const& e) {
      // Both ways of failing must give the same kind of message, with the path of the file in it.
      EXPECT_THAT(e.what(), HasSubstr("Failed to write to file '")) << count;
      EXPECT_THAT(e.what(), HasSubstr("f_000/x_00000.csv")) << count;
    }
  }
}

}  // namespace
}  // namespace tolva
