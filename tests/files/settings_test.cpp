/*
 * Checks how device settings travel from a node tree into an XML file, back out of it and on to an
 * instrument. The file tests fill a property tree, write it with ptreeToFile into the test's
 * folder and read it back through the loaders or Python's XML parser. The apply tests need no
 * file: entryOf parses an entry, listing makes the node list that a FakeSession answers with, and
 * applySettingsToDevice runs against that session. The session records its calls as text in one
 * list, so the order of writes is compared along with their values.
 */
#include <complex>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/errors/exception.h"
#include "files/settings/device_settings.h"
#include "files_fixture.h"
#include "node_fixtures.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

namespace pt = boost::property_tree;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::chunkedNode;

// Wraps one value as a node with a single chunk of a single sample and the chunked flag off.
template <class T>
std::shared_ptr<QxNode> valueNode(T const& value) {
  return chunkedNode<T>({{value}}, false);
}

// The bytes go in as an unsigned 8-bit vector and only the type tag changes afterwards, so text
// keeps its NUL bytes and what follows them.
CoreVectorData vectorOf(QXVectorElementType_enum type, std::string const& bytes) {
  CoreVectorData v(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  v.elementType = type;
  return v;
}

using SettingsFileTest = testing::TempDirTest;

// Python's parser reads the result, so the writer is not judged by its own reader alone. The eight
// children counted at the end are the top-level names below dev8, demods and sigouts once each.
TEST_F(SettingsFileTest, DocumentOfOneDevice) {
  CoreNodeTree tree;
  tree.insert("/dev8/demods/0/rate", valueNode(CoreDouble(1, 0.1)));
  tree.insert("/dev8/sigouts/0/offset", valueNode(CoreComplex(1, {1, -2})));
  // The explicit length keeps the leading NUL; a string built from the bare literal would be
  // empty. The bytes come out as 0,65,255.
  tree.insert("/dev8/bytes", valueNode(vectorOf(QXVET_UINT8, std::string("\0\x41\xff", 3))));
  // Text stops at the first NUL, so of these five bytes only ab reaches the file.
  tree.insert("/dev8/text", valueNode(vectorOf(QXVET_ASCIIZ, std::string("ab\0cd", 5))));
  tree.insert("/dev8/doubles", valueNode(CoreVectorData(std::vector<double>{0.123456789, 0.1})));
  tree.insert("/dev8/floats", valueNode(CoreVectorData(std::vector<float>{0.1f})));
  tree.insert("/dev8/pairs", valueNode(CoreVectorData(std::vector<std::complex<double>>{{1, 0}, {0.5, -0.25}})));
  // This is 2 to the power of 53 plus 1. A detour through double would give 9007199254740992.
  tree.insert("/dev8/count", valueNode(CoreInteger(1, 9007199254740993)));
  tree.insert("/dev9/demods/0/rate", valueNode(CoreDouble(1, 5)));

  pt::ptree document;
  // settings and entry are references into document, so what is appended to entry is what
  // ptreeToFile writes.
  pt::ptree& settings = insertSettings(document, CalVer(26, 3, 17));
  pt::ptree& entry = settings.add("deviceSettings", "");
  appendDeviceOptions(entry, DeviceType("KX4LI", ""), "dev8");
  appendDeviceSettings(entry, tree, "dev8");
  auto const file = boost::filesystem::path(path("s.xml"));
  ptreeToFile(document, file);
  // No temporary is left beside the file.
  EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir()), boost::filesystem::directory_iterator()), 1);

  EXPECT_EQ(python(R"(
import xml.etree.ElementTree as ET
s = ET.parse('s.xml').getroot()
print(s.tag, s.get('format'), s.find('head/version').text, s.find('head/revision').text)
e = s.find('deviceSettings')
print(e.get('deviceSerial'), len(e.find('options')))
n = e.find('nodes')
print(n.find('demods/ch0/rate').text)
c = n.find('sigouts/ch0/offset')
print(c.get('complextype'), c.find('real').text, c.find('imag').text)
for name in ('bytes', 'text', 'doubles', 'floats', 'pairs', 'count'):
    print(name, n.find(name).get('vectortype'), repr(n.find(name).text))
print(len(n.findall('*')))
)"),
            "settings 6 26.3 17\n"
            "dev8 0\n"
            "0.10000000000000001\n"
            "double 1 -2\n"
            "bytes uint8 '0,65,255'\n"
            "text 6 'ab'\n"
            "doubles double '0.123456789,0.1'\n"
            "floats float '0.1'\n"
            "pairs complex_double '1|0,0.5|-0.25'\n"
            "count None '9007199254740993'\n"
            "8\n");
  EXPECT_EQ(getSettingsFormat(loadXmlFile(file)), 6u);
  EXPECT_TRUE(getSettingsNodeWithAttribute(loadXmlFile(file), "deviceSettings", "deviceSerial", "dev8"));
  EXPECT_FALSE(getSettingsNodeWithAttribute(loadXmlFile(file), "deviceSettings", "deviceSerial", "dev9"));
}

TEST_F(SettingsFileTest, DamagedFileIsNeitherReadNorReplaced) {
  std::string const broken = "<settings format=\"6\"><deviceSettings>";
  writeFile(path("b.xml"), broken);
  EXPECT_THROW(loadXmlFile(path("b.xml")), Exception);
  EXPECT_EQ(readFile(path("b.xml")), broken);
  EXPECT_TRUE(loadXmlFile(path("none.xml")).empty());
  // An empty document counts as format 1, but one with content and no settings element as format
  // 0.
  EXPECT_EQ(getSettingsFormat(pt::ptree()), 1u);
  pt::ptree old;
  old.put("ui", "x");
  EXPECT_EQ(getSettingsFormat(old), 0u);
  // A file that cannot be replaced keeps its bytes.
  boost::filesystem::create_directories(path("locked"));
  // Written before the folder loses its write permission, since no file could be created in it
  // afterwards.
  writeFile(path("locked/s.xml"), "old");
  boost::filesystem::permissions(path("locked"), boost::filesystem::owner_read | boost::filesystem::owner_exe);
  pt::ptree document;
  insertSettings(document, CalVer(26, 1, 0));
  // A process with root rights may write despite the mode, so the throw is expected only where the
  // folder really refuses writing.
  if (::access(path("locked").c_str(), W_OK) != 0) {
    EXPECT_THROW(ptreeToFile(document, path("locked/s.xml")), Exception);
  }
  EXPECT_EQ(readFile(path("locked/s.xml")), "old");
}

// A save replaces the file by a new one: it takes the permissions of the file it replaces (a settings file only
// its owner may read stays so), and a new file those of the process's mask.
TEST_F(SettingsFileTest, AReplacedFileKeepsItsPermissions) {
  pt::ptree document;
  insertSettings(document, CalVer(26, 1, 0));
  // The modes are octal but to_string prints decimal, so 0600 uses mode384.xml. The read-only 0444
  // shows that replacing a file needs write permission on its folder, not on the file.
  for (auto const mode : {0600, 0640, 0444}) {
    std::string const name = path("mode" + std::to_string(mode) + ".xml");
    writeFile(name, "old");
    // chmod comes after the writing, because an ordinary user could not open a file of mode 0444
    // for it. The umask does not cut the mode given here.
    ASSERT_EQ(::chmod(name.c_str(), static_cast<mode_t>(mode)), 0);
    ptreeToFile(document, name);
    struct stat status {};
    ASSERT_EQ(::stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(mode)) << std::oct << mode;
    EXPECT_NE(readFile(name), "old");
  }
  // The mask can only be read by setting it, so the next line puts the old value back at once,
  // before a file is created.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  ptreeToFile(document, path("new.xml"));
  struct stat status {};
  ASSERT_EQ(::stat(path("new.xml").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
}

// What a save keeps of the file it merges into, once it removed the device
// entries from "settings" (or from the document, when it has none), is the
// same whether the file was read without building the entries of "settings"
// or whole; a file the whole reading refuses is refused alike, with the same
// message.
TEST_F(SettingsFileTest, ReadingWithoutDeviceEntriesKeepsWhatASaveKeeps) {
  // The document comes by value, so the caller's tree stays whole, while the optional refers into
  // that copy. erase takes direct children only: an entry inside group stays.
  auto const merged = [](pt::ptree document) {
    auto settings = document.get_child_optional("settings");
    (settings ? *settings : document).erase("deviceSettings");
    return document;
  };
  std::string const entry = "<deviceSettings deviceSerial=\"dev1\"><nodes><a>1</a></nodes></deviceSettings>";
  // The texts cover an empty file, entries around kept content, CDATA that merely looks like an
  // entry, a longer name with the same beginning, and entries outside settings. With two settings
  // elements merged strips just one, so the entry under the other has to survive both readings.
  for (std::string const& text : std::vector<std::string>{
           "",
           "<settings format=\"6\"><head><version>26.1</version></head>" + entry + "<ui><x>1</x></ui>" + entry +
               "<!-- kept --></settings>",
           "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE s>\n<!-- before -->\n<settings a='1' b=\"&amp;\">\n  "
           "text " +
               entry + " more <![CDATA[<deviceSettings/>]]>\n<deviceSettingsX/><group>" + entry +
               "</group></settings>\n<!-- after -->",
           entry + "<other/>" + entry,
           entry + "<settings>" + entry + "</settings>" + entry,
           "<settings>" + entry + "</settings><settings>" + entry + "</settings>",
           "<ui><x>1</x></ui>",
           "<settings/>",
       }) {
    writeFile(path("m.xml"), text);
    EXPECT_EQ(merged(loadXmlFileWithoutDeviceEntries(path("m.xml"))), merged(loadXmlFile(path("m.xml")))) << text;
  }
  // In each text the fault lies inside a deviceSettings element, so the reading that does not
  // build these entries still has to check them.
  for (std::string const& text : std::vector<std::string>{
           "<settings format=\"6\"><deviceSettings>",
           "<settings>" + entry + "<deviceSettings><a></deviceSettings></settings>",
           "<settings><deviceSettings x=1/></settings>",
           "<settings><deviceSettings>" + std::string(300, '<') + "</deviceSettings></settings>",
           "<settings><deviceSettings>" + [] {
             std::string deep;
             // 300 levels exceed the 256 the loader accepts, so this well-formed text is refused
             // for its depth alone.
             for (int i = 0; i < 300; ++i) deep += "<a>";
             for (int i = 0; i < 300; ++i) deep += "</a>";
             return deep;
           }() + "</deviceSettings></settings>",
       }) {
    writeFile(path("m.xml"), text);
    // Stays empty if the whole reading accepts the text; the assertion below then stops the test,
    // as there is no message to compare.
    std::string whole;
    try {
      loadXmlFile(path("m.xml"));
    } catch (Exception const& e) {
      whole = e.what();
    }
    ASSERT_FALSE(whole.empty()) << text;
    try {
      loadXmlFileWithoutDeviceEntries(path("m.xml"));
      ADD_FAILURE() << "read: " << text;
    } catch (Exception const& e) {
      EXPECT_EQ(e.what(), whole);
    }
  }
  EXPECT_TRUE(loadXmlFileWithoutDeviceEntries(path("none.xml")).empty());
  // A folder in place of the file reads as the whole reading reads it.
  boost::filesystem::create_directories(path("folder.xml"));
  // Turns a reading into text, either the XML written back or the refusal with its message, so the
  // loaders can be compared without fixing which of the two a folder leads to.
  auto const outcome = [](auto read) -> std::string {
    try {
      std::ostringstream text;
      pt::write_xml(text, read());
      return text.str();
    } catch (std::exception const& e) {
      return std::string("refused: ") + e.what();
    }
  };
  EXPECT_EQ(outcome([&] { return loadXmlFileWithoutDeviceEntries(path("folder.xml")); }),
            outcome([&] { return loadXmlFile(path("folder.xml")); }));
  // The entries of "settings" are left out as it is read; those of a document without it stay.
  writeFile(path("m.xml"), "<settings><head/>" + entry + "</settings>");
  EXPECT_EQ(loadXmlFileWithoutDeviceEntries(path("m.xml")).get_child("settings").size(), 1u);
  writeFile(path("m.xml"), entry);
  EXPECT_EQ(loadXmlFileWithoutDeviceEntries(path("m.xml")).count("deviceSettings"), 1u);
}

// The serial is matched without regard to case and dropped, names become lower case, and a numeric
// level gets the prefix ch, since an XML name cannot start with a digit.
TEST(SettingsPaths, ListedPathsMapToElementPaths) {
  EXPECT_EQ(settingsElementPath("/DEV8/DEMODS/0/RATE", "dev8"), "demods.ch0.rate");
  EXPECT_EQ(settingsElementPath("/DEV8/EXTREFS/12/ENABLE", "dev8"), "extrefs.ch12.enable");
}

// A session that answers from fixed listings and records what is set.
class FakeSession : public DeviceSettingsSession {
 public:
  std::string json;
  // One line per call in order of arrival, sync included, so a test sees what came before and
  // after it.
  std::vector<std::string> calls;
  std::string devtype = "VTRLI";
  std::string options;

  // A path containing devtype gets the device type; whatever else is asked gets the options, which
  // are empty unless a test sets them.
  std::string getString(NodePath const& path) override {
    return path.string().find("devtype") != std::string::npos ? devtype : options;
  }
  void sync() override { calls.push_back("sync"); }
  std::vector<std::shared_ptr<QxNode>> getNodes(NodePaths const&, std::uint32_t) override { return {}; }
  std::vector<std::string> listNodes(NodePaths const&, std::uint32_t) override { return {}; }
  std::string listNodesJson(NodePaths const&, std::uint32_t flags) override {
    EXPECT_EQ(flags, kSettingsOnly);
    return json;
  }
  void asyncSetInt(NodePath const& path, std::int64_t value) override {
    calls.push_back(fmt::format("int {} {}", path.string(), value));
  }
  void asyncSetDouble(NodePath const& path, double value) override {
    calls.push_back(fmt::format("double {} {}", path.string(), value));
  }
  void setComplex(NodePath const& path, std::complex<double> const& value) override {
    calls.push_back(fmt::format("complex {} {} {}", path.string(), value.real(), value.imag()));
  }
  // count is in elements, not bytes: a complex float is one element, printed as a pair. Types
  // other than the three handled here leave only the path and type number in the record.
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count) override {
    std::string text = fmt::format("vector {} {}", path.string(), static_cast<int>(type));
    for (std::size_t i = 0; i < count; ++i) {
      if (type == QXVET_COMPLEX_FLOAT) {
        auto const v = static_cast<std::complex<float> const*>(data)[i];
        text += fmt::format(" ({},{})", v.real(), v.imag());
      } else if (type == QXVET_UINT8 || type == QXVET_ASCIIZ) {
        text += fmt::format(" {}", static_cast<unsigned char const*>(data)[i]);
      }
    }
    calls.push_back(text);
  }
};

// trim_whitespace keeps the indentation of the raw strings out of the tree. The child is returned
// as a copy, so it outlives the local document; without a deviceSettings element get_child throws.
pt::ptree entryOf(std::string const& xml) {
  std::istringstream in(xml);
  pt::ptree document;
  pt::read_xml(in, document, pt::xml_parser::trim_whitespace);
  return document.get_child("deviceSettings");
}

// Nothing is escaped, so paths and types must hold no quotes or backslashes. A size above 1 means
// an item already follows the opening brace, and a comma goes first.
std::string listing(std::vector<std::pair<char const*, char const*>> const& nodes) {
  std::string json = "{";
  for (auto const& [path, type] : nodes) {
    json += fmt::format("{}\"{}\": {{\"Type\": \"{}\"}}", json.size() > 1 ? ", " : "", path, type);
  }
  return json + "}";
}

// Enable and autorange go to 0 first, a sync separates this from the writes, then the values
// follow in list order and a last sync ends the apply. The enable of extrefs is an exception:
// listed before demodselect, it is written after it.
TEST(ApplySettings, WritesInListOrderAfterSwitchingOff) {
  FakeSession session;
  session.json = listing({{"/DEV2345/EXTREFS/0/ENABLE", "Integer (64 bit)"},
                          {"/DEV2345/EXTREFS/0/DEMODSELECT", "Integer (64 bit)"},
                          {"/DEV2345/SIGOUTS/0/AUTORANGE", "Integer (64 bit)"},
                          {"/DEV2345/SIGOUTS/0/MODE", "Integer (enumerated)"},
                          {"/DEV2345/SIGOUTS/0/NAME", "String"},
                          {"/DEV2345/SIGOUTS/0/COUNT", "Integer (64 bit)"},
                          {"/DEV2345/OSCS/0/FREQ", "Double"},
                          {"/DEV2345/OSCS/0/SKIP", "Double"},
                          {"/DEV2345/OSCS/0/JUNK", "Double"},
                          {"/DEV2345/OSCS/0/HUGE", "Integer (64 bit)"},
                          {"/DEV2345/OFFSET", "Complex"},
                          {"/DEV2345/PAIRS", "ZIVectorData"},
                          {"/DEV2345/LABEL", "ZIVectorData"},
                          {"/DEV2345/MISSING", "Double"}});
  // The value -2.9 is cut towards zero to -2, and 1e400 is beyond the range of a double. The pairs
  // 1|2,,3 become (1,2) and (3,0): the empty field is skipped and a lone number gets the imaginary
  // part 0. The text ab arrives as 97 98 0, with a NUL added and counted.
  auto const entry = entryOf(R"(<deviceSettings deviceType="VTRLI" deviceSerial="dev99">
    <options><option>MOD</option><option>NOSUCH</option><option>DEMODX</option></options>
    <nodes>
      <extrefs><ch0><enable>1</enable><demodselect>3</demodselect></ch0></extrefs>
      <sigouts><ch0><autorange>1</autorange><mode>-2.9</mode><name>5</name><count>9007199254740993</count></ch0></sigouts>
      <oscs><ch0><freq>1000.5</freq><skip>nan</skip><junk>1.5x</junk><huge>1e400</huge></ch0></oscs>
      <offset complextype="double"><real>1</real><imag>-2</imag></offset>
      <pairs vectortype="complex_float">1|2,,3</pairs>
      <label vectortype="6">ab</label>
    </nodes></deviceSettings>)");
  testing::LogCapture log;
  // The paths written carry the serial given here, not the dev99 saved in the entry. A differing
  // serial or an absent option is logged and the apply goes on.
  applySettingsToDevice(session, entry, "dev2345");
  EXPECT_THAT(session.calls,
              ElementsAre("int /dev2345/extrefs/0/enable 0", "int /dev2345/sigouts/0/autorange 0", "sync",
                          "int /dev2345/extrefs/0/demodselect 3", "int /dev2345/extrefs/0/enable 1",
                          "int /dev2345/sigouts/0/autorange 1", "int /dev2345/sigouts/0/mode -2",
                          "int /dev2345/sigouts/0/name 5", "int /dev2345/sigouts/0/count 9007199254740993",
                          "double /dev2345/oscs/0/freq 1000.5", "complex /dev2345/offset 1 -2",
                          "vector /dev2345/pairs 7 (1,2) (3,0)", "vector /dev2345/label 6 97 98 0", "sync"));
  auto const messages = log.messages();
  EXPECT_THAT(messages, Contains("Unexpected settings type: String . Will treat it as Integer."));
  EXPECT_THAT(messages, Contains("Current device serial 'dev2345' differs from the one saved in the settings file: "
                                 "'dev99'"));
  EXPECT_THAT(messages, Contains("Current device does not have the option 'MOD' which is present in the settings "
                                 "file"));
  EXPECT_THAT(messages, Contains(HasSubstr("Unknown option ('NOSUCH')")));
  EXPECT_THAT(messages, ::testing::Not(Contains(HasSubstr("DEMODX"))));
  EXPECT_THAT(messages, Contains("Path 'missing' not found in settings file."));
  // Values that are no number (a damaged file) are named; a NaN saved as such is skipped without a word.
  EXPECT_THAT(messages, Contains("Value '1.5x' of the path '/DEV2345/OSCS/0/JUNK' in the settings file is no number "
                                 "- ignored."));
  EXPECT_THAT(messages, Contains("Value '1e400' of the path '/DEV2345/OSCS/0/HUGE' in the settings file is no number "
                                 "- ignored."));
  EXPECT_THAT(messages, ::testing::Not(Contains(HasSubstr("SKIP"))));
}

// A damaged complex or vector value ends the apply before anything is switched off or written: the
// instrument keeps every value, the enable nodes listed after it too.
TEST(ApplySettings, ADamagedValueEndsTheApplyBeforeAnythingIsWritten) {
  // The damage is in turn a number above the 255 of uint8, a negative one, a letter, an unknown
  // vector type, an imaginary part that is no number and one that is absent.
  for (std::string const value :
       {R"(<bytes vectortype="uint8">1,2,300</bytes>)", R"(<bytes vectortype="uint8">1,-2</bytes>)",
        R"(<bytes vectortype="uint32">1,x</bytes>)", R"(<bytes vectortype="nosuch">1</bytes>)",
        R"(<bytes complextype="double"><real>1</real><imag>x</imag></bytes>)",
        R"(<bytes complextype="double"><real>1</real></bytes>)"}) {
    FakeSession session;
    // The damaged node sits between a good double and an autorange node. Checking values only
    // while writing would leave the write of before or the switching off of autorange in the
    // calls.
    session.json = listing({{"/DEV2345/BEFORE", "Double"},
                            {"/DEV2345/BYTES", "ZIVectorData"},
                            {"/DEV2345/SIGOUTS/0/AUTORANGE", "Integer (64 bit)"}});
    auto const entry = entryOf(
        "<deviceSettings deviceType=\"VTRLI\" deviceSerial=\"dev2345\"><options/><nodes>"
        "<before>1</before>" +
        value +
        "<sigouts><ch0><autorange>1</autorange></ch0></sigouts>"
        "</nodes></deviceSettings>");
    try {
      applySettingsToDevice(session, entry, "dev2345");
      ADD_FAILURE() << value << " was applied";
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr("Value of the path '/DEV2345/BYTES' in the settings file is damaged")) << value;
    }
    EXPECT_THAT(session.calls, ::testing::IsEmpty()) << value;
  }
}

// The entry has options but no nodes element. The error is Boost's bad-path exception rather than
// Exception, and it has to come before autorange is set to 0.
TEST(ApplySettings, AnEntryWithoutValuesSwitchesNothingOff) {
  FakeSession session;
  session.json = listing({{"/DEV2345/SIGOUTS/0/AUTORANGE", "Integer (64 bit)"}, {"/DEV2345/OSCS/0/FREQ", "Double"}});
  auto const entry = entryOf(
      "<deviceSettings deviceType=\"VTRLI\" deviceSerial=\"dev2345\"><options/>"
      "</deviceSettings>");
  EXPECT_THROW(applySettingsToDevice(session, entry, "dev2345"), pt::ptree_bad_path);
  EXPECT_THAT(session.calls, ::testing::IsEmpty());
}

// Numbers are appended, so the 9 already there stays, and empty fields at the start, in the middle
// and at the end add nothing.
TEST(ApplySettings, DoubleListParser) {
  std::vector<double> values{9};
  csvToVector(",1.5,,2,", values);
  EXPECT_THAT(values, ElementsAre(9, 1.5, 2));
}

}  // namespace
}  // namespace tolva
