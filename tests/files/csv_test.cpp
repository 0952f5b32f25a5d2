/*
 * Tests CSV export and import of node trees through CSVInterface, using real files in a temporary
 * folder. The export tests build a CoreNodeTree, call save() and compare the resulting files as
 * text, or have Python's csv and ElementTree modules parse them as an independent reader. The
 * import tests work the other way: they write small CSV files plus a struct.xml that describes
 * them, call load() and inspect the typed nodes. The two layouts differ: exported rows start with
 * a chunk column, while the rows read here have none and get their chunk borders from the
 * description. Tests that parse the exported structure.xml call closeStructureXML() first.
 */
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/csv/csv_interface.h"
#include "files_fixture.h"
#include "node_fixtures.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::chunkedNode;

class CsvExportTest : public testing::TempDirTest {
 protected:
  // Splits a file into rows without their line ends. The text after a final "\n" is an empty
  // piece, so one such piece is dropped; a blank row before it stays. An empty file gives an empty
  // vector, so indexing the result needs at least one row. Quoted fields that contain a line end
  // are split too, which is why the quoting test uses Python instead.
  std::vector<std::string> lines(std::string const& relative) const {
    std::string text = readFile(path(relative));
    std::vector<std::string> result;
    boost::algorithm::split(result, text, boost::algorithm::is_any_of("\n"));
    if (!result.empty() && result.back().empty()) {
      result.pop_back();
    }
    return result;
  }
};

TEST_F(CsvExportTest, RowsReadBackThroughPythonCsv) {
  CoreNodeTree tree;
  CoreTriggerSample trigger;
  trigger.timestamp = 5;
  trigger.sampletick = 6;
  trigger.sequenceindex = 7;
  // The false makes the node unchunked. Its rows still carry chunk number 0, but no header file is
  // written beside the data file.
  tree.insert("/dev1/trig", chunkedNode<CoreTriggerSample>({{trigger}}, false));
  CoreDemodSample demod;
  demod.timestamp = 10;
  // The values are chosen to show the precision of each column: x keeps six significant digits
  // (0.123457), while the frequency keeps fourteen (1234567.8912346).
  demod.x = 0.1234567;
  demod.y = -2;
  demod.frequency = 1234567.891234567;
  demod.phase = 0;
  demod.dio = 3;
  demod.trigger = 4;
  demod.auxin0 = 1.5;
  demod.auxin1 = 1e-9;
  tree.insert("/dev1/demods/0/sample", chunkedNode<CoreDemodSample>({{demod}}, false));

  CSVInterface csv(dir(), "meas", 0, 0, "; ", false);
  // Two nodes with one chunk each give 1, so the result is not a sum over the nodes.
  EXPECT_EQ(csv.save(tree, "C"), 1u);

  EXPECT_EQ(lines("meas_000/dev1_trig_00000.csv")[0],
            "chunk; timeStamp; sampleTick; trigger; missedTriggers; awgTrigger; dio; sequenceIndex");
  // The script opens its files by relative path, so it depends on running inside the temporary
  // folder. Python's csv module takes only a one-character delimiter, so the space of "; " is
  // removed by skipinitialspace.
  std::string const out = python(R"(
import csv
with open('meas_000/dev1_demods_0_sample_00000.csv', newline='') as f:
    rows = list(csv.reader(f, delimiter=';', skipinitialspace=True))
print(rows[0])
print(rows[1])
with open('meas_000/dev1_trig_00000.csv', newline='') as f:
    print(list(csv.reader(f, delimiter=';', skipinitialspace=True))[1])
)");
  EXPECT_EQ(out,
            "['chunk', 'timestamp', 'x', 'y', 'freq', 'phase', 'dio', 'trigger', 'auxin0', 'auxin1']\n"
            "['0', '10', '0.123457', '-2', '1234567.8912346', '0', '3', '4', '1.5', '1e-09']\n"
            "['0', '5', '6', '0', '0', '0', '0', '7']\n");
  // Nodes that are not chunked have no header file.
  EXPECT_FALSE(exists(path("meas_000/dev1_trig_header_00000.csv")));
}

TEST_F(CsvExportTest, SaveNameThatLeavesTheFolderCreatesNothing) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", chunkedNode<CoreDouble>({{CoreDouble(1, 2.0)}}));
  // The save name is decoded before it is used: &#47; is the character reference for a slash, and
  // the error quotes the decoded a/b. As a path, that name would point into a subfolder.
  CSVInterface csv(dir(), "a&#47;b", 0, 0, "; ", false);
  try {
    csv.save(tree, "C");
    ADD_FAILURE() << "saved under a name holding a slash";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), HasSubstr("a/b"));
  }
  // The name has to be refused before any folder is created, not after.
  EXPECT_THAT(boost::filesystem::is_empty(dir()), true);
}

TEST_F(CsvExportTest, TextsThatHoldSeparatorsQuotesOrLineEndsAreQuoted) {
  CoreNodeTree tree;
  // One text per reason to quote: the separator, a line end and a quote character. The fourth
  // needs no quoting and must come out bare.
  tree.insert("/dev1/s", chunkedNode<CoreString>({{CoreString(1, "a; b"), CoreString(2, "x\ny"),
                                                   CoreString(3, "say \"hi\""), CoreString(4, "plain")}},
                                                 false));
  CSVInterface csv(dir(), "t", 0, 0, "; ", false);
  csv.save(tree, "C");
  EXPECT_THAT(readFile(path("t_000/dev1_s_00000.csv")), HasSubstr("0; 4; plain\n"));
  // Opening with newline='' leaves line ends to the csv module, so the one inside the quoted text
  // survives. The slice skips the title row, and row[2] is the text after chunk and timestamp.
  EXPECT_EQ(python(R"(
import csv
with open('t_000/dev1_s_00000.csv', newline='') as f:
    for row in list(csv.reader(f, delimiter=';', skipinitialspace=True))[1:]:
        print(repr(row[2]))
)"),
            "'a; b'\n'x\\ny'\n'say \"hi\"'\n'plain'\n");
}

// A data file holds at most 1048576 lines, title row included. With that many values, the first
// file takes the title and timestamps 0 to 1048574, and the last value moves to file 00001 under a
// title row of its own.
TEST_F(CsvExportTest, FullDataFileContinuesInTheNextNumber) {
  std::vector<CoreDouble> values;
  values.reserve(1048576);
  for (std::uint64_t i = 0; i < 1048576; ++i) {
    values.emplace_back(i, 0.5);
  }
  CoreNodeTree tree;
  tree.insert("/dev1/x", chunkedNode<CoreDouble>({values}));
  CSVInterface csv(dir(), "big", 0, 0, "; ", false);
  csv.save(tree, "C");
  csv.closeStructureXML();

  auto const first = lines("big_000/dev1_x_00000.csv");
  EXPECT_EQ(first.size(), 1048576u);
  EXPECT_EQ(first.back(), "0; 1048574; 0.5");
  EXPECT_THAT(lines("big_000/dev1_x_00001.csv"), ElementsAre("chunk; timestamp; value", "0; 1048575; 0.5"));
  // The chunk's header row is written under the number of the file in which the chunk ends. This
  // chunk starts in file 00000 but ends in 00001, so only header file 00001 exists, with a title
  // and one row.
  EXPECT_FALSE(exists(path("big_000/dev1_x_header_00000.csv")));
  EXPECT_EQ(lines("big_000/dev1_x_header_00001.csv").size(), 2u);
  // The description lists both data files but a single chunk, whose size of 1048576 counts its
  // values across the two files.
  EXPECT_EQ(python(R"(
import xml.etree.ElementTree as ET
node = ET.parse('big_000/structure.xml').getroot().find('big_000/node')
for key in ('files', 'header_files', 'file_count', 'chunk_size', 'chunk_count'):
    print(node.find(key).text)
)"),
            "dev1_x_00000.csv dev1_x_00001.csv\ndev1_x_header_00001.csv\n2\n1048576\n1\n");
}

TEST_F(CsvExportTest, ByteLimitEndsAFileAfterTheValueThatPassesIt) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", chunkedNode<CoreDouble>({{CoreDouble(1, 1), CoreDouble(2, 2), CoreDouble(3, 3)}}, false));
  CSVInterface csv(dir(), "b", 0, 0, ";", false);
  // The file object is placed in the map under the node's key before save(), which then uses it
  // instead of one with the default limit. It shares the interface's structure object, so its
  // entries go to the same document.
  csv.files["/dev1/x"] = std::make_shared<CSVFile>("/dev1/x", dir(), "b", csv.structure);
  csv.files["/dev1/x"]->maxBytes = 30;
  csv.save(tree, "C");
  // "chunk;timestamp;value\n" is 22 bytes, each row 6: the second row passes 30.
  EXPECT_EQ(readFile(path("b_000/dev1_x_00000.csv")), "chunk;timestamp;value\n0;1;1\n0;2;2\n");
  EXPECT_EQ(readFile(path("b_000/dev1_x_00001.csv")), "chunk;timestamp;value\n0;3;3\n");
  // Both files count in full, including the repeated title row: 22 + 6 + 6 = 34 and 22 + 6 = 28.
  EXPECT_EQ(csv.getBytesSaved(), 34u + 28u);
}

TEST_F(CsvExportTest, EmptyChunksOfSettingsGiveTheLastValueOncePerFile) {
  // Two empty chunks, one between filled ones and one at the end. The first is written as the
  // node's last value, 2.5; the second adds no row because that value is already in the file.
  auto node = chunkedNode<CoreDouble>({{CoreDouble(1, 1.5)}, {}, {CoreDouble(3, 3.5)}, {}});
  node->setLastValue(CoreDouble(2, 2.5));
  auto demod = chunkedNode<CoreDemodSample>({{}, {CoreDemodSample()}});
  CoreNodeTree tree;
  tree.insert("/dev1/x", node);
  tree.insert("/dev1/d", demod);
  // The fourth argument, 7, is the number of the first chunk written, so the rows of x carry 7, 8
  // and 9.
  CSVInterface csv(dir(), "o", 0, 7, "; ", false);
  // The result matches the four chunks held by x, its empty ones included; the two chunks of d are
  // not added.
  EXPECT_EQ(csv.save(tree, "C"), 4u);
  csv.closeStructureXML();
  EXPECT_THAT(lines("o_000/dev1_x_00000.csv"),
              ElementsAre("chunk; timestamp; value", "7; 1; 1.5", "8; 2; 2.5", "9; 3; 3.5"));
  // The header file counts only chunks with values of their own.
  auto const header = lines("o_000/dev1_x_header_00000.csv");
  ASSERT_EQ(header.size(), 3u);
  EXPECT_THAT(header[1], ::testing::StartsWith("7; 1; "));
  EXPECT_THAT(header[2], ::testing::StartsWith("9; 1; "));
  // A demodulator chunk without samples takes no chunk number.
  EXPECT_THAT(lines("o_000/dev1_d_00000.csv")[1], ::testing::StartsWith("7; 0; nan"));
  // chunk_count continues from the starting number instead of counting from zero: 7 + 3 written
  // chunks give 10 for x, and 7 + 1 give 8 for d. chunk_size lists the values of each written
  // chunk.
  EXPECT_EQ(python(R"(
import xml.etree.ElementTree as ET
for node in ET.parse('o_000/structure.xml').getroot().find('o_000'):
    print(node.get('key'), node.find('chunk_count').text, node.find('chunk_size').text)
)"),
            "/dev1/d 8 1\n/dev1/x 10 1 1 1\n");
}

TEST_F(CsvExportTest, ChunkHeaderLines) {
  QxDataChunk<CoreDouble> withHeader;
  withHeader.data = {CoreDouble(1, 1)};
  withHeader.continuousTime.lastTimestamp = 99;
  withHeader.continuousTime.dataLoss = true;
  // The name holds a character reference for "&". Left undecoded, its semicolon would act as a
  // separator in the split below and give 37 fields instead of 36.
  withHeader.header->name = "a&#38;b";
  withHeader.header->bandwidth = 1234567.0;
  withHeader.header->gridMode = 2;
  withHeader.header->gridDirection = 2;
  QxDataChunk<CoreDouble> withoutHeader;
  withoutHeader.data = {CoreDouble(2, 2)};
  auto node = std::make_shared<QxData<CoreDouble>>(true);
  node->setChunked(true);
  node->pushBackChunk(withHeader);
  // The header is removed from the chunk stored in the node, reached through the iterator, so that
  // this chunk has none when it is saved.
  node->pushBackChunk(withoutHeader);
  (*std::next(node->begin()))->header.reset();
  CoreNodeTree tree;
  tree.insert("/dev1/x", node);
  CSVInterface csv(dir(), "h", 0, 0, ";", false);
  csv.save(tree, "C");
  auto const header = lines("h_000/dev1_x_header_00000.csv");
  ASSERT_EQ(header.size(), 3u);
  std::vector<std::string> names, full, bare;
  // boost's split keeps empty fields by default, so the positions checked below stay aligned even
  // where a column is blank.
  boost::algorithm::split(names, header[0], boost::algorithm::is_any_of(";"));
  boost::algorithm::split(full, header[1], boost::algorithm::is_any_of(";"));
  boost::algorithm::split(bare, header[2], boost::algorithm::is_any_of(";"));
  ASSERT_EQ(names.size(), 36u);
  ASSERT_EQ(full.size(), 36u);
  ASSERT_EQ(bare.size(), 36u);
  EXPECT_EQ(names[16], "history_name");
  // Columns before the tenth index are filled without a header object, such as the last timestamp
  // (2) and the data loss flag (5). From index 10 on they come from the header: grid mode 2 is
  // written as "linear", direction 2 as "bidirectional", and the bandwidth with six significant
  // digits.
  EXPECT_EQ(full[2], "99");
  EXPECT_EQ(full[5], "1");
  EXPECT_EQ(full[16], "a&b");
  EXPECT_EQ(full[25], "linear");
  EXPECT_EQ(full[27], "bidirectional");
  EXPECT_EQ(full[33], "1.23457e+06");
  EXPECT_EQ(bare[1], "1");
  // A chunk without a header still writes its separators, so its row has the same 36 columns with
  // the last 26 blank.
  for (std::size_t i = 10; i < 36; ++i) {
    EXPECT_EQ(bare[i], "") << i;
  }
}

TEST_F(CsvExportTest, StructureDocument) {
  CoreNodeTree tree;
  tree.insert("/dev1/a", chunkedNode<std::string>({{"v"}}, false, false));
  auto scope = chunkedNode<CoreScopeWave>({{CoreScopeWave()}}, false, false);
  tree.insert("/dev1/scope", scope);
  tree.insert("/dev1/pwa", chunkedNode<CorePwaWave>({{CorePwaWave()}}, false));
  CSVInterface csv(dir(), "s.v", 0, 0, "; ", false);
  // Saving twice before closing shows which entries repeat: the document ends up with scope twice,
  // a once and no entry for pwa.
  csv.save(tree, "C");
  csv.save(tree, "C");
  csv.closeStructureXML();
  EXPECT_THAT(readFile(path("s.v_000/structure.xml")),
              ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <header>\n    <version>1"));
  // A "." in the save name stays within one element name.
  EXPECT_EQ(python(R"(
import xml.etree.ElementTree as ET
root = ET.parse('s.v_000/structure.xml').getroot()
h = root.find('header')
print(h.find('version').text, h.find('author').text, h.find('description').text, h.find('sessionID').text)
entries = root.find('s.v_000').findall('node')
print([n.get('key') for n in entries])
for n in (entries[1], entries[0]):
    print(n.find('type').get('description'), [(c.tag, c.get('name'), c.get('datatype'), c.get('signal')) for c in n.find('signals')])
print([c.tag for c in entries[2].find('signals')])
)"),
            "1 Quenvar AG Meridan Data Structure sessionID\n"
            "['/dev1/scope', '/dev1/a', '/dev1/scope']\n"
            "qxData string [('col1', 'chunk', 'uint64', '-'), ('col2', 'string', 'string', '-')]\n"
            "qxScopeWave [('col1', 'chunk', 'uint64', '-'), ('col2', 'timestamp', 'uint64', 'ts'), "
            "('col3', 'time difference between samples', 'double', 'dt'), "
            "('col4', 'scope channel of the represented data', 'uint32', 'scopechannel'), "
            "('col5', 'trigger channel of the represented data', 'uint32', 'triggerchannel'), "
            "('col6', 'bandwidth limit flag', 'uint32', 'bwlimit'), ('col7', 'sample count', 'uint32', "
            "'samplecount'), ('col8-n', 'scope wave data', 'int16', 'wave')]\n"
            "['col1', 'col2', 'col3', 'col4', 'col5', 'col6', 'col7', 'col8-n']\n");
}

TEST_F(CsvExportTest, StructureOfAnUnsavedDirectoryIsOnlyLogged) {
  CSVInterface csv(dir(), "none", 3, 0, "; ", false);
  // The capture is created before the call so that the message falls within its lifetime.
  testing::LogCapture log;
  csv.closeStructureXML();
  EXPECT_THAT(log.messages(), ::testing::Contains(HasSubstr("Directory to write structure.xml does not exist: ")));
  // An empty tree saves no chunks and must not create the folder either.
  EXPECT_EQ(csv.save(CoreNodeTree(), "C"), 0u);
  EXPECT_TRUE(boost::filesystem::is_empty(dir()));
}

TEST_F(CsvExportTest, FailedWriteNamesTheFile) {
  boost::filesystem::create_directories(path("f_000"));
  // On Linux, /dev/full opens normally but fails each write with "no space left". The link sits at
  // the exact path save() will write to, so the failure shows up while writing, not while opening.
  // A buffered stream may notice it only on flushing, yet save() itself has to report it.
  boost::filesystem::create_symlink("/dev/full", path("f_000/dev1_x_00000.csv"));
  CoreNodeTree tree;
  tree.insert("/dev1/x", chunkedNode<CoreDouble>({{CoreDouble(1, 1)}}));
  CSVInterface csv(dir(), "f", 0, 0, "; ", false);
  try {
    csv.save(tree, "C");
    ADD_FAILURE() << "a full disk went unnoticed";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), HasSubstr("f_000/dev1_x_00000.csv"));
  }
}

TEST_F(CsvExportTest, UnknownLocaleIsRefused) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", chunkedNode<CoreDouble>({{CoreDouble(1, 0.5)}}));
  CSVInterface csv(dir(), "l", 0, 0, "; ", false);
  // The standard library throws std::runtime_error for a locale name it does not know. The second
  // save() on the same object shows that the failed one leaves it usable.
  EXPECT_THROW(csv.save(tree, "xx_NOWHERE.none"), std::runtime_error);
  csv.save(tree, "C");
  EXPECT_THAT(readFile(path("l_000/dev1_x_00000.csv")), HasSubstr("0; 1; 0.5\n"));
}

TEST_F(CsvExportTest, ASeparatorThatCannotTellTheValuesApartIsRefused) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", chunkedNode<CoreDouble>({{CoreDouble(10, -0.5), CoreDouble(11, 1e-9)}}));
  // With no separator, "1" or "-" the row 0, 10, -0.5 reads 010-0.5, 01101-0.5 or 0-10--0.5, which other values
  // could have made too; a line end or a quote breaks the row up.
  for (std::string const separator : {"", "1", "-", "e", "1.5", "nan", "\n", "; \r", "\""}) {
    // Construction lies outside the try block because it accepts any separator; the check belongs
    // to save(). The import tests rely on this when they pass an empty one.
    CSVInterface csv(dir(), "s", 0, 0, separator, false);
    try {
      csv.save(tree, "C");
      ADD_FAILURE() << "the separator '" << separator << "' was taken";
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr("The CSV separator '" + separator + "'"));
    }
    EXPECT_FALSE(exists(path("s_000"))) << separator;
  }
  for (std::string const separator : {";", ", ", "\t", "x", "1x"}) {
    CSVInterface csv(dir(), "t", 0, 0, separator, false);
    csv.save(tree, "C");
    // The files are closed before they are compared and their folder is deleted. The deletion lets
    // the next separator start with no t_000 from this round.
    csv.closeFiles();
    EXPECT_THAT(lines("t_000/dev1_x_00000.csv"),
                ElementsAre("chunk" + separator + "timestamp" + separator + "value",
                            "0" + separator + "10" + separator + "-0.5", "0" + separator + "11" + separator + "1e-09"))
        << separator;
    boost::filesystem::remove_all(path("t_000"));
  }
}

TEST_F(CsvExportTest, WavesAndVectors) {
  CorePwaWave pwa;
  pwa.timestamp = 4;
  pwa.sampleCount = 9;
  pwa.frequency = 1e6 / 3;
  pwa.bins.resize(2);
  pwa.bins[1].countBin = 5;
  CoreSweeperWave sweep(CoreSweeperWave::DoubleResult, 2, 0, 0, 0);
  sweep.updateTimestamp(8);
  sweep.insertData("grid", std::vector<double>{1.0 / 3, 2});
  sweep.insertData("value", std::vector<double>{1.0 / 3, 2});
  sweep.insertData("count", std::vector<unsigned long>{3, 4});
  // 10 and 59 are the character codes of a line end and a semicolon. They must appear as decimal
  // numbers; written as characters they would break the row.
  CoreVectorData bytes(std::vector<std::uint8_t>{10, 59});
  bytes.timestamp = 1;
  CoreVectorData complex(std::vector<std::complex<double>>{{1.5, 2}});
  complex.timestamp = 2;
  CoreVectorData empty;
  empty.elementType = QXVET_ASCIIZ;
  CoreScopeWave scope;
  scope.sampleformat = 1;
  scope.int32Data = {1, -2, 3};
  CoreNodeTree tree;
  tree.insert("/dev1/pwa", chunkedNode<CorePwaWave>({{pwa}}, false));
  tree.insert("/dev1/sweep", chunkedNode<CoreSweeperWave>({{sweep}}, false));
  tree.insert("/dev1/vec", chunkedNode<CoreVectorData>({{bytes, complex, empty}}, false));
  tree.insert("/dev1/scope", chunkedNode<CoreScopeWave>({{scope}}, false));
  CSVInterface csv(dir(), "w", 0, 0, ";", false);
  csv.save(tree, "C");
  // One sample gives five rows: a summary with samplecount 9, then one row per bin field. The 2 in
  // those rows is the number of bins. Only countbin was set, on the second bin, hence 0;5.
  EXPECT_THAT(lines("w_000/dev1_pwa_00000.csv"),
              ElementsAre("chunk;timestamp;samplecount;frequency;harmonic;inputselect;oscselect;mode;type;overflow;"
                          "commensurable",
                          "0;4;9;333333.3333333333;1;0;0;0;0;0;0", "0;4;2;binphase;nan;nan", "0;4;2;x;nan;nan",
                          "0;4;2;y;nan;nan", "0;4;2;countbin;0;5"));
  auto const sweepLines = lines("w_000/dev1_sweep_00000.csv");
  // The title row is padded with one unnamed column per value, here two, so it has as many fields
  // as the rows under it.
  EXPECT_EQ(sweepLines[0], "chunk;timestamp;size;fieldname;;");
  // A sweep may write rows for fields not set here, so the three are checked as a subset. The grid
  // keeps sixteen significant digits, while value, given the same 1/3, keeps six.
  EXPECT_THAT(std::vector<std::string>(sweepLines.begin() + 1, sweepLines.end()),
              ::testing::IsSupersetOf({"0;8;2;grid;0.3333333333333333;2", "0;8;2;value;0.333333;2", "0;8;2;count;3;4"}));
  EXPECT_EQ(sweepLines[sweepLines.size() - 1], "0;8;2;count;3;4");
  // An empty vector still gives a row with size 0 and a trailing separator. A complex element
  // counts as one value and is written in parentheses.
  EXPECT_THAT(lines("w_000/dev1_vec_00000.csv"),
              ElementsAre("chunk;timestamp;size;vector", "0;1;2;10;59", "0;2;1;(1.5,2)", "0;0;0;"));
  auto const scopeLines = lines("w_000/dev1_scope_00000.csv");
  EXPECT_THAT(scopeLines[0], ::testing::EndsWith(";samplecount;wave;;"));
  EXPECT_THAT(scopeLines[1], ::testing::EndsWith(";0;0;0;1;3;1;-2;3"));
}

// ---- reading ----

class CsvReaderTest : public testing::TempDirTest {
 protected:
  // Writes struct.xml, the name load() looks for when it is given a folder. A later call replaces
  // the earlier description.
  void describe(std::string const& nodes) {
    writeFile(path("struct.xml"), "<root><header><version>1</version></header><save>" + nodes + "</save></root>");
  }
  // The arguments go into the XML unescaped, so they must not contain markup characters. The
  // counts are passed as text so that a test can leave them empty or make them disagree with the
  // rows.
  static std::string entry(std::string const& key, std::string const& type, std::string const& files,
                           std::string const& chunkCount, std::string const& chunkSize) {
    return "<node key=\"" + key + "\"><type description=\"" + type + "\"/><files>" + files + "</files><chunk_count>" +
           chunkCount + "</chunk_count><chunk_size>" + chunkSize + "</chunk_size></node>";
  }
  template <class T>
  std::vector<std::size_t> chunkSizes(CoreNodeTree const& tree, std::string const& key) {
    std::vector<std::size_t> sizes;
    // A cast to a reference throws std::bad_cast when the node was loaded as another type, so this
    // also checks the type.
    auto const& node = dynamic_cast<QxData<T> const&>(*tree.at(key));
    for (auto const& chunk : node) sizes.push_back(chunk->data.size());
    return sizes;
  }
};

// The chunk_size numbers act as one-based rows at which the next chunk starts. For x, "3 5 7" over
// six rows gives rows 1-2, 3-4 and 5-6; the 7 lies just past the end. The middle chunk takes row 3
// from a.csv and row 4 from b.csv, so chunks may span files.
TEST_F(CsvReaderTest, ChunkStartsSplitRowsAcrossFiles) {
  writeFile(path("a.csv"), "1,1.5\n2,2.5\n3,nan\n");
  // The last row has no line end and must still be read.
  writeFile(path("b.csv"), "4,4\n5,5\n6,6");
  // The numbers may be separated by spaces or commas, and the empty name in y's file list is
  // skipped. The unknown type of z is passed over without an error, and the second entry for x
  // does not replace the first.
  describe(entry("/dev1/x", "qxData CoreDouble", "a.csv,b.csv", "3", "3 5 7") +
           entry("/dev1/y", "qxData CoreDouble", "a.csv,,b.csv", "2", "4,7") +
           entry("/dev1/z", "impedance sample", "a.csv", "1", "") + entry("/dev1/x", "qxData string", "b.csv", "1", ""));
  // Loading splits rows at commas whatever separator the object was given.
  CSVInterface csv("", "", 0, 0, "", false);
  CoreNodeTree tree;
  csv.load(dir(), tree);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_THAT(chunkSizes<CoreDouble>(tree, "/dev1/x"), ElementsAre(2, 2, 2));
  EXPECT_THAT(chunkSizes<CoreDouble>(tree, "/dev1/y"), ElementsAre(3, 3));
  auto const& x = dynamic_cast<QxData<CoreDouble> const&>(*tree.at("/dev1/x"));
  EXPECT_TRUE(x.isChunked());
  auto const& first = (*x.begin())->data;
  EXPECT_EQ(first[1].timestamp, 2u);
  EXPECT_EQ(first[1].value, 2.5);
}

TEST_F(CsvReaderTest, RowLayoutsOfTheReader) {
  // Seven columns come before the samples, so the first row has the samples 5 and -6 and the
  // second has none.
  writeFile(path("scope.csv"), "100,0.5,1,0,1,x,y,5,-6\n7,1,2,3,4,5,6\n");
  writeFile(path("u.csv"), "-1\n");
  // A string row is the whole line: commas and the "\r" are kept, and a blank line is an empty
  // string.
  writeFile(path("s.csv"), "a,b\r\n\n");
  writeFile(path("t.csv"), "7,1,x,/dev1/a\n");
  // Demodulator rows have seven columns, with no dio or trigger, so dio stays 0. Numbers here may
  // have a leading space or trailing text: " 2" reads as 2 and "7junk" as 7. CoreDouble rows are
  // stricter and refuse "1, 2".
  writeFile(path("d.csv"), "1, 2,3,4,5,6, 7junk\r\n");
  describe(entry("/scope", "qxScopeWave", "scope.csv", "1", "") + entry("/u", "qxData uint64_t", "u.csv", "0", "") +
           entry("/s", "qxData string", "s.csv", "0", "") + entry("/t", "CoreTreeChange", "t.csv", "0", "") +
           entry("/d", "demod sample", "d.csv", "0", ""));
  CSVInterface csv("", "", 0, 0, "", false);
  CoreNodeTree tree;
  csv.load(dir(), tree);
  auto const& scope = (*dynamic_cast<QxData<CoreScopeWave> const&>(*tree.at("/scope")).begin())->data;
  ASSERT_EQ(scope.size(), 2u);
  EXPECT_EQ(scope[0].timestamp, 100u);
  // The channel columns are stored as character codes: "1" becomes 49 and "0" becomes 48. This is
  // why a two-character "12" is refused in the bad input cases.
  EXPECT_EQ(scope[0].channelinput[0], 49);
  EXPECT_EQ(scope[0].triggerinput, 48);
  EXPECT_THAT(scope[0].int16Data, ElementsAre(5, -6));
  EXPECT_TRUE(scope[1].int16Data.empty());
  // A negative number wraps around in the unsigned type, so -1 becomes the largest 64-bit value.
  EXPECT_EQ((*dynamic_cast<QxData<std::uint64_t> const&>(*tree.at("/u")).begin())->data[0], ~std::uint64_t{0});
  EXPECT_THAT((*dynamic_cast<QxData<std::string> const&>(*tree.at("/s")).begin())->data, ElementsAre("a,b\r", ""));
  EXPECT_EQ((*dynamic_cast<QxData<CoreTreeChange> const&>(*tree.at("/t")).begin())->data[0].name, "/dev1/a");
  auto const& demod = (*dynamic_cast<QxData<CoreDemodSample> const&>(*tree.at("/d")).begin())->data[0];
  EXPECT_EQ(demod.x, 2);
  EXPECT_EQ(demod.auxin1, 7);
  EXPECT_EQ(demod.dio, 0u);
}

TEST_F(CsvReaderTest, BadInputIsRefusedClearly) {
  CSVInterface csv("", "", 0, 0, "", false);
  CoreNodeTree tree;
  try {
    csv.load(path("missing"), tree);
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "enter correct path to directory!!!");
  }
  // A structure document that is no XML, or has no root element.
  for (std::string const document : {"<root><node>", "<other/>", ""}) {
    writeFile(path("struct.xml"), document);
    try {
      csv.load(dir(), tree);
      ADD_FAILURE() << document;
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr("Failed to read '")) << document;
    }
  }
  struct Case {
    std::string file;
    std::string type;
    std::string text;
    std::string chunkCount;
    std::string chunkSize;
    char const* message;
  };
  // Each case differs from a loadable input in one respect: a path outside the folder, a space, a
  // blank line, one column too many, one too few, a channel of two characters, and a single chunk
  // start given for two chunks. The line numbers in the messages count from 1.
  for (Case const& c : std::vector<Case>{
           {"../a.csv", "qxData CoreDouble", "1,1\n", "0", "", "does not lie beside"},
           {"a.csv", "qxData CoreDouble", "1, 2\n", "0", "", "line 1 of file"},
           {"a.csv", "qxData CoreDouble", "1,2\n\n", "0", "", "line 2 of file"},
           {"a.csv", "qxData uint64_t", "5,6\n", "0", "", "line 1"},
           {"a.csv", "CoreTreeChange", "7,1,/dev1/a\n", "0", "", "line 1"},
           {"a.csv", "qxScopeWave", "1,0.5,12,0,1,x,y\n", "0", "", "not one character"},
           {"a.csv", "qxData CoreDouble", "1,1\n2,2\n3,3\n", "2", "2", "line 3"},
       }) {
    writeFile(path("a.csv"), c.text);
    describe(entry("/n", c.type, c.file, c.chunkCount, c.chunkSize));
    // A fresh tree for each case, so that the check for emptiness below proves that this failed
    // load left no partial node.
    CoreNodeTree loaded;
    try {
      csv.load(dir(), loaded);
      ADD_FAILURE() << c.text;
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
    }
    EXPECT_TRUE(loaded.empty());
  }
}

TEST_F(CsvReaderTest, DescriptionNamedDirectlyReadsFilesBesideIt) {
  boost::filesystem::create_directories(path("sub"));
  writeFile(path("sub/a.csv"), "1,1\n");
  writeFile(path("sub/mine.xml"), "<root><s>" + entry("/n", "qxData CoreDouble", "a.csv", "0", "") + "</s></root>");
  CSVInterface csv("", "", 0, 0, "", false);
  CoreNodeTree tree;
  // Given a file instead of a folder, load() uses it as the description whatever its name. a.csv
  // exists only in sub, so the load succeeds only if names are resolved against the description's
  // own folder.
  csv.load(path("sub/mine.xml"), tree);
  EXPECT_THAT(chunkSizes<CoreDouble>(tree, "/n"), ElementsAre(1));
}

}  // namespace
}  // namespace tolva
