// The XML files of saves against hostile content: nesting that would exhaust
// the stack of the readers, saves of one settings file at once, and values that
// XML cannot carry.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/common/xml_document.h"
#include "files/csv/csv_interface.h"
#include "files/settings/device_settings.h"
#include "files_fixture.h"
#include "node_fixtures.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {
namespace {

namespace pt = boost::property_tree;
using ::testing::AllOf;
using ::testing::HasSubstr;

class XmlFilesTest : public testing::TempDirTest {
 protected:
  // The names in the folder, sorted.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (auto const& entry : boost::filesystem::directory_iterator(dir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// `levels` elements, each inside the one before, each level made of `open`
// and `close` around the next one.
std::string nested(std::size_t levels, std::string const& open = "<a>", std::string const& close = "</a>") {
  std::string text;
  text.reserve(levels * (open.size() + close.size()));
  for (std::size_t i = 0; i < levels; ++i) text += open;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST_F(XmlFilesTest, DeepNestingIsRefusedByBothReadersNamingTheFile) {
  std::string const settings = "<settings format=\"6\">" + nested(200000) + "</settings>";
  writeFile(path("deep.xml"), settings);
  try {
    loadXmlFile(path("deep.xml"));
    ADD_FAILURE() << "a settings file nesting 200,000 elements was read";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr(path("deep.xml")), HasSubstr("256")));
  }
  EXPECT_EQ(readFile(path("deep.xml")), settings);

  writeFile(path("struct.xml"), "<root><save>" + nested(200000, "<node>", "</node>") + "</save></root>");
  CSVInterface csv("", "", 0, 0, "", false);
  CoreNodeTree tree;
  try {
    csv.load(dir(), tree);
    ADD_FAILURE() << "a structure document nesting 200,000 elements was read";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr(path("struct.xml")), HasSubstr("256")));
  }
  EXPECT_TRUE(tree.empty());
}

// The guard reads markup as the parser does: markup inside comments, CDATA,
// processing instructions, document types and attribute values nests nothing,
// and odd but accepted names still open elements. At each level of such text,
// 256 levels are read and 257 refused.
TEST_F(XmlFilesTest, NestingIsCountedAsTheParserReadsTheMarkup) {
  struct Level {
    char const* open;
    char const* close;
  };
  for (Level const& level : std::vector<Level>{
           {"<a>", "</a>"},
           {"<a x=\"/>\" y='<b>\"'\n>", "</a\n>"},
           {"<a\"b>", "</a\"b>"},
           {"<a b\"='1'>", "</a>"},
           {"<a><!-- <a> </a></a> -->", "</a>"},
           {"<a><![CDATA[<a></a></a>]]>", "</a>"},
           {"<a><?p </a> ?>", "</a>"},
           {"<a><!DOCTYPE d [<!ENTITY e \"</a>\"> [<a>] ]>", "</a>"},
           {"<a><!x </a>", "</a>"},
           {"<a><b/><c x='1' />text > &lt;b&gt;", "</a>"},
           {"<<a>", "</a>"},
       }) {
    for (std::size_t const levels : {kMaxXmlNesting, kMaxXmlNesting + 1}) {
      std::string const document =
          "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- <a> -->" + nested(levels, level.open, level.close);
      writeFile(path("s.xml"), document);
      if (levels == kMaxXmlNesting) {
        EXPECT_NO_THROW(loadXmlFile(path("s.xml"))) << level.open;
      } else {
        EXPECT_THROW(loadXmlFile(path("s.xml")), Exception) << level.open;
      }
    }
  }
  // A NUL byte ends the text for the parser as for the guard.
  writeFile(path("s.xml"), std::string("<a/>\0", 5) + nested(kMaxXmlNesting + 1));
  EXPECT_NO_THROW(loadXmlFile(path("s.xml")));
}

// A document of one device whose text node holds `text`, large enough that
// writing it takes a while.
pt::ptree settingsDocument(std::string const& text, std::size_t nodes) {
  pt::ptree document;
  pt::ptree& entry = document.add("settings.deviceSettings", "");
  for (std::size_t i = 0; i < nodes; ++i) {
    entry.add("nodes.value", text + std::to_string(i));
  }
  return document;
}

std::string xmlText(pt::ptree const& document) {
  std::ostringstream out;
  pt::write_xml(out, document, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  return out.str();
}

TEST_F(XmlFilesTest, SavesOfOneFileAtOnceLeaveOneWholeDocument) {
  std::vector<pt::ptree> const documents{settingsDocument("first", 4000), settingsDocument("second", 3000)};
  std::vector<std::string> const texts{xmlText(documents[0]), xmlText(documents[1])};
  std::string const file = path("s.xml");
  ptreeToFile(documents[0], file);

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> saving{2};
  std::vector<std::thread> savers;
  for (pt::ptree const& document : documents) {
    savers.emplace_back([&, document = &document] {
      for (int i = 0; i < 100; ++i) {
        try {
          ptreeToFile(*document, file);
        } catch (std::exception const& e) {
          std::lock_guard lock(mutex);
          failures.push_back(e.what());
        }
      }
      --saving;
    });
  }
  // Whoever reads the file meanwhile finds one of the two documents whole.
  int reads = 0;
  int mixed = 0;
  while (saving > 0 || reads == 0) {
    std::string const seen = readFile(file);
    ++reads;
    if (seen != texts[0] && seen != texts[1]) ++mixed;
  }
  for (auto& saver : savers) saver.join();

  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  std::string const last = readFile(file);
  EXPECT_TRUE(last == texts[0] || last == texts[1]);
  EXPECT_EQ(folder(), std::vector<std::string>{"s.xml"});
}

CoreVectorData textVector(std::string const& bytes) {
  CoreVectorData v(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  v.elementType = QXVET_ASCIIZ;
  return v;
}

// A save as the device-settings module makes it: the file's document, the
// device's entry made anew, the file written.
void saveDevice(std::string const& file, CoreNodeTree const& tree, std::string const& serial = "dev8") {
  pt::ptree document = loadXmlFile(file);
  pt::ptree& settings = insertSettings(document, CalVer(26, 3, 1));
  settings.erase("deviceSettings");
  pt::ptree& entry = settings.add("deviceSettings", "");
  appendDeviceOptions(entry, DeviceType("KX4LI", ""), serial);
  appendDeviceSettings(entry, tree, "dev8");
  ptreeToFile(document, file);
}

TEST_F(XmlFilesTest, TextsXmlCannotCarryAreRefusedNamingTheNode) {
  std::string const file = path("s.xml");
  CoreNodeTree good;
  good.insert("/dev8/text", testing::chunkedNode<CoreVectorData>({{textVector("old")}}, false));
  saveDevice(file, good);
  std::string const old = readFile(file);

  // Control characters, bytes that are no UTF-8, surrogates and the two
  // non-characters XML excludes.
  for (std::string const text : {"a\x01z", "\x1f", "a\xffz", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xef\xbf\xbe"}) {
    CoreNodeTree tree;
    tree.insert("/dev8/demods/0/rate", testing::chunkedNode<CoreDouble>({{CoreDouble(1, 5)}}, false));
    tree.insert("/dev8/text", testing::chunkedNode<CoreVectorData>({{textVector(text)}}, false));
    try {
      saveDevice(file, tree);
      ADD_FAILURE() << "saved " << ::testing::PrintToString(text);
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr("'/dev8/text'")) << ::testing::PrintToString(text);
    }
    EXPECT_EQ(readFile(file), old);
  }

  // Whatever else would reach the file: a serial, node names that are no XML
  // names, a node path nested deeper than a reader accepts.
  std::string deep = "/dev8";
  for (std::size_t i = 0; i < kMaxXmlNesting; ++i) deep += "/p";
  struct Case {
    std::string serial;
    std::string nodePath;
    char const* named;
  };
  for (Case const& c : std::vector<Case>{{"dev8\x02", "/dev8/rate", "attribute 'deviceSerial'"},
                                         {"dev8", "/dev8/a b", "element 'settings/deviceSettings/nodes/a b'"},
                                         {"dev8", "/dev8/x/<y", "nodes/x/<y'"},
                                         {"dev8", deep, "levels deep"}}) {
    CoreNodeTree tree;
    tree.insert(c.nodePath, testing::chunkedNode<CoreDouble>({{CoreDouble(1, 5)}}, false));
    try {
      saveDevice(file, tree, c.serial);
      ADD_FAILURE() << "saved " << c.nodePath;
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), AllOf(HasSubstr(file), HasSubstr(c.named))) << c.nodePath;
    }
    EXPECT_EQ(readFile(file), old);
  }

  // Texts XML carries reach another parser as they were.
  std::vector<std::string> const texts{"tab\tnew line\n",  "\x7f",  "\xc2\x85", "caf\xc3\xa9", "\xe2\x82\xac",
                                       "\xf0\x9f\x98\x80", "&<>\"'"};
  CoreNodeTree tree;
  std::string expected;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    tree.insert("/dev8/t" + std::to_string(i), testing::chunkedNode<CoreVectorData>({{textVector(texts[i])}}, false));
    for (unsigned char const byte : texts[i]) expected += fmt::format("{:02x}", byte);
    expected += "\n";
  }
  saveDevice(file, tree);
  EXPECT_EQ(python(R"(
import xml.etree.ElementTree as ET
nodes = ET.parse('s.xml').getroot().find('deviceSettings/nodes')
for i in range()" + std::to_string(texts.size()) +
                   R"():
    print(nodes.find('t%d' % i).text.encode().hex())
)"),
            expected);
}

}  // namespace
}  // namespace tolva
