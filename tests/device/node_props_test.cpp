/*
 * Loads node property documents and checks how a path finds its rule, what entries a rule yields
 * and how loading failures end. A query walks the nested rules component by component and stores
 * the resulting item under the path as it was written, so later queries and warnings depend on
 * what was asked before. Each test therefore builds its own database. LogCapture is set up before
 * the database where messages count, since loading logs as well. The last test swaps a file in and
 * out to see which source is used.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "device/node_props/node_props_documents.h"
#include "node_props_fixture.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::LogCapture;
using testing::makeNodeProps;

// Each nested rule repeats the full pattern from the root, not just its own component. The default
// rule answers for unmatched paths with "[empty]", which lets the tests tell an unknown path from
// a known one without a description, which gives "". A device list such as "RHVLI|" holds two
// names, the second of them empty.
const std::string kDocument = R"xml(<?xml version="1.0"?>
<nodeProps>
  <defaultNodeRule match=".*"><desc>[empty]</desc><unit unit="false"/></defaultNodeRule>
  <branchRule match="/dev([0-9]+)">
    <branchRule match="/dev[0-9]+/demods">
      <branchRule match="/dev[0-9]+/demods/([0-9]+)">
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/rate">
          <!-- comments are dropped -->
          <desc>  Data   rate
                  of the demodulator </desc>
          <unit unit="true">1/s</unit>
        </leafRule>
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/trigger"><desc>Trigger leaf</desc></leafRule>
        <branchRule match="/dev[0-9]+/demods/([0-9]+)/trigger">
          <leafRule match="/dev[0-9]+/demods/([0-9]+)/trigger/([a-z]+)"><desc>Below trigger</desc></leafRule>
        </branchRule>
      </branchRule>
    </branchRule>
    <leafRule match="/dev[0-9]+/range">
      <desc>Range</desc>
      <desc device="RHVLI|">Range for RHVLI</desc>
      <unit unit="true" device="JV|VTR">V</unit>
      <unit unit="input" device="RHVLI">dBm</unit>
      <option value="01"><desc device="JV|VTR" keyword="auxout0|auxiliary_output0">Aux 1</desc></option>
      <option value="2"><desc device="KX4|" keyword="two">Two</desc></option>
    </leafRule>
  </branchRule>
</nodeProps>
)xml";

TEST(NodeProps, PathsResolveToTheirRules) {
  LogCapture log;
  const auto props = makeNodeProps(kDocument);
  // Runs of blanks and line breaks in the text shrink to one blank, and both ends are trimmed.
  EXPECT_EQ(props.getProp("/dev1234/demods/0/rate", "desc"), "Data rate of the demodulator");
  EXPECT_EQ(props.getProp("dev1234/demods/0/rate", "unit"), "1/s");
  // A doubled "/" is skipped, unlike one at the end of the path. "unitattr" holds the attribute of
  // the unit element, while "unit" holds its text.
  EXPECT_EQ(props.getProp("/dev1234//demods/0/rate", "unitattr"), "true");
  // Cached under their own keys.
  EXPECT_NE(&props.getNodePropsItem("/dev1234/demods/0/rate"), &props.getNodePropsItem("dev1234/demods/0/rate"));
  EXPECT_EQ(&props.getNodePropsItem("/dev1234/demods/0/rate"), &props.getNodePropsItem("/dev1234/demods/0/rate"));

  // A trailing "/" leaves an empty last component that no rule matches.
  EXPECT_EQ(props.getProp("/dev1234/demods/0/rate/", "desc"), "[empty]");
  // A branch is known but undescribed.
  EXPECT_EQ(props.getProp("/dev1234/demods", "desc"), "");
  EXPECT_TRUE(props.existingNode("/dev1234/demods"));
  // Siblings with one pattern: the end of the path picks the first, longer
  // paths go on to the one that has children.
  EXPECT_EQ(props.getProp("/dev1234/demods/0/trigger", "desc"), "Trigger leaf");
  EXPECT_EQ(props.getProp("/dev1234/demods/0/trigger/acq", "desc"), "Below trigger");
  std::vector<std::string> warnings;
  for (const auto& r : log.records()) {
    if (r.severity == logging::Severity::warning) warnings.push_back(r.message);
  }
  // One warning for the whole test: the undescribed branch was asked for too, but it has a rule
  // and so stays quiet.
  EXPECT_EQ(warnings, std::vector<std::string>{"No entry for /dev1234/demods/0/rate/ in \"fixture_props.xml\""});
}

TEST(NodeProps, UnknownPathsWarnOncePerKey) {
  LogCapture log;
  const auto props = makeNodeProps(kDocument);
  // Reads the log anew on each call, so the same helper serves before and after further queries.
  auto warnings = [&log] {
    std::vector<std::string> result;
    for (const auto& r : log.records()) {
      if (r.severity == logging::Severity::warning) result.push_back(r.message);
    }
    return result;
  };
  EXPECT_EQ(props.getProp("/dev1234/xyz", "desc"), "[empty]");
  props.getProp("/dev1234/xyz", "unit");
  // The second query found the cached item, and the warning is tied to creating that item.
  EXPECT_EQ(warnings(), std::vector<std::string>{"No entry for /dev1234/xyz in \"fixture_props.xml\""});

  EXPECT_FALSE(props.existingNode("/dev1234/abc"));
  props.getProp("/dev1234/abc", "desc");  // the probe cached it
  // A probe with existingNode stores the item without a warning, so a later getProp on that path
  // stays silent too. Probing first thus hides the message.
  EXPECT_EQ(warnings().size(), 1u);
}

TEST(NodeProps, EntriesFromPropertyElements) {
  const auto props = makeNodeProps(kDocument);
  const auto& item = props.getNodePropsItem("/dev1/range");
  const auto& p = item.getNodeProps();
  // Elements apply in document order, so this text replaces the earlier "Range" under the same
  // key.
  EXPECT_EQ(p.at("desc"), "Range for RHVLI");  // the empty device key writes the plain key
  EXPECT_EQ(p.at("descRHVLI"), "Range for RHVLI");
  EXPECT_EQ(p.at("unitJV"), "V");
  EXPECT_EQ(p.at("unitVTR"), "V");
  EXPECT_EQ(p.at("unitRHVLI"), "dBm");
  EXPECT_EQ(p.at("unitattr"), "input");  // the last unit element wins for every device
  // Both unit elements name devices and neither list has an empty name, so no plain entry arises.
  EXPECT_EQ(p.count("unit"), 0u);
  // Keywords become entries of their own: keyword plus device as the key, the option value as
  // written as the content. Two keywords and two devices make four entries here.
  EXPECT_EQ(p.at("auxout0JV"), "01");
  EXPECT_EQ(p.at("auxiliary_output0VTR"), "01");
  EXPECT_EQ(p.count("auxout0"), 0u);

  const auto options = item.getNodePropsItemExtras()->getNodeRuleExtrasOptions();
  ASSERT_EQ(options.count(1), 1u);
  // One text for each device in the list "JV|VTR".
  EXPECT_EQ(options.at(1).size(), 2u);
  EXPECT_EQ(options.at(1).at("JV"), "\"auxout0\", \"auxiliary_output0\": Aux 1");
  EXPECT_EQ(options.at(2).at(""), "\"two\": Two");

  // "01" is stored under 1, but its keywords name "01" and never pass the
  // filter, which compares with "1".
  std::vector<std::string> seen;
  props.applyToOptions(
      "/dev1/range", "JV",
      [&](const std::string& value, const std::vector<std::string>& keywords, const std::string& desc) {
        seen.push_back(value + ":" + std::to_string(keywords.size()) + ":" + desc);
        return true;
      },
      "");
  // The text arrives without the keyword prefix that the stored form has. Option 2 is absent
  // because its list names KX4 and the empty device, not JV.
  EXPECT_EQ(seen, std::vector<std::string>{"1:0:Aux 1"});
  // Only an empty device text selects the empty key.
  EXPECT_EQ(props.getOptionsPTree("/dev1/range", "").get<std::string>("2"), "\"two\": Two");
  EXPECT_EQ(props.getOptionsPTree("/dev1/range", "JV").count("2"), 0u);
}

// One row of the table below; the first member labels failures in the test output.
struct BadDocument {
  const char* what;
  std::string text;
  std::string surviving;  // a path whose rule was read before the failure, or ""
};

std::string repeated(const std::string& text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

TEST(NodeProps, BadDocumentsKeepWhatWasRead) {
  // Left open on purpose so that a case can add its faulty rule after a good one and then close
  // the root.
  const std::string head = "<nodeProps><leafRule match=\"/a\"><desc>A</desc></leafRule>";
  const BadDocument cases[] = {
      {"not xml", "<nodeProps><leafRule>", ""},
      {"other root", "<props><leafRule match=\"/a\"><desc>A</desc></leafRule></props>", ""},
      {"bad option value", head + "<leafRule match=\"/b\"><option value=\"x\"/></leafRule></nodeProps>", "/a"},
      {"bad pattern", head + "<leafRule match=\"/b(\"/></nodeProps>", "/a"},
      {"empty", "", ""},
      // Deeper than any reader of the library descends: refused before the parser recurses.
      {"nested 200,000 levels deep",
       "<nodeProps>" + repeated("<branchRule>", 200000) + repeated("</branchRule>", 200000) + "</nodeProps>", ""},
  };
  // A bad document does not make the constructor throw. The rules read so far stay, so "/a"
  // survives a fault in "/b", while a wrong root element loses even its valid rule.
  for (const auto& c : cases) {
    LogCapture log;
    const auto props = makeNodeProps(c.text);
    // Looks at the last message because other lines, such as the one naming the source, come
    // before it.
    EXPECT_EQ(log.messages().back(), "Can't parse node properties data - node properties will not be available.")
        << c.what;
    // The preset default rule has no properties and no options.
    EXPECT_TRUE(props.existingNode("/x/y")) << c.what;
    // Unmatched paths count as existing here, the reverse of a good document with its own default
    // rule. existingNode therefore cannot tell whether properties are available.
    EXPECT_EQ(props.getUnit("/x/y", ""), "None") << c.what;
    EXPECT_TRUE(props.getOptionsPTree("/x/y", "").empty()) << c.what;
    if (!c.surviving.empty()) {
      EXPECT_EQ(props.getProp(c.surviving, "desc"), "A") << c.what;
    }
  }
}

TEST(NodeProps, CopiesShareCachedItems) {
  const auto props = makeNodeProps(kDocument);
  // Must be fetched before the copy is made: a copy takes over the items cached so far, and from
  // then on each side fills its own cache.
  const auto& item = props.getNodePropsItem("/dev1/range");
  const NodeProps copy(props);
  EXPECT_EQ(&copy.getNodePropsItem("/dev1/range"), &item);
  copy.getNodePropsItem("/dev2/range");
  // Same path, but first asked for after the copy, so each database made its own item.
  EXPECT_NE(&props.getNodePropsItem("/dev2/range"), &copy.getNodePropsItem("/dev2/range"));
}

TEST(NodeProps, ConcurrentQueriesShareOneItemPerPath) {
  LogCapture log;
  const auto props = makeNodeProps(kDocument);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized while they run. Each thread writes to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<const NodePropsItem*>> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&props, &seen, t] {
      for (int i = 0; i < 200; ++i) {
        // With 50 paths and 200 rounds each thread asks four times per path, which mixes first
        // lookups with cached ones.
        seen[t].push_back(&props.getNodePropsItem("/dev" + std::to_string(i % 50) + "/demods/0/rate"));
        props.existingNode("/dev1/unknown" + std::to_string(i % 10));
        props.getProp("/dev1/other" + std::to_string(i % 10), "desc");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 1; t < seen.size(); ++t) {
    // Compares pointers, so a path resolved twice by racing threads would show up as two different
    // items.
    EXPECT_EQ(seen[t], seen[0]);
  }
  // Probes of one thread never silence, nor cause, warnings for another.
  std::size_t warnings = 0;
  for (const auto& r : log.records()) {
    if (r.severity == logging::Severity::warning) {
      ++warnings;
      EXPECT_NE(r.message.find("/dev1/other"), std::string::npos) << r.message;
    }
  }
  // Ten "other" paths are asked for 800 times in all, 4 threads by 200 rounds, and each warns
  // once.
  EXPECT_EQ(warnings, 10u);
}

TEST(NodePropsDocuments, OverrideFileReplacesTheBuiltInDocument) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tolva_node_props_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "node_props.xml";

  {
    LogCapture log;
    // The file does not exist yet, so the built-in document is used.
    NodeProps builtIn(std::make_shared<GenericNodePropsContext>(file.string(), embeddedNodePropsDocument()));
    EXPECT_EQ(log.messages().at(0), "Try to load node properties from file \"" + file.string() + "\"");
    EXPECT_EQ(log.records().at(1).severity, logging::Severity::info);
    EXPECT_EQ(log.messages().at(1),
              "Using node properties from array (size: " + std::to_string(embeddedNodePropsDocument().size()) + ")");
    EXPECT_TRUE(builtIn.existingNode("/dev1/demods/0/rate"));
  }
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the next database reads it.
  std::ofstream(file) << "<nodeProps><leafRule match=\"/mine\"><desc>Mine</desc></leafRule></nodeProps>";
  {
    LogCapture log;
    NodeProps fromFile(std::make_shared<GenericNodePropsContext>(file.string(), embeddedNodePropsDocument()));
    EXPECT_EQ(log.records().at(1).severity, logging::Severity::status);
    EXPECT_EQ(log.messages().at(1), "Using node properties from file \"node_props.xml\"");
    EXPECT_EQ(fromFile.getProp("/mine", "desc"), "Mine");
    // The file replaces the built-in document as a whole: nothing is merged, and a path known
    // before has no description now.
    EXPECT_EQ(fromFile.getProp("/dev1/demods/0/rate", "desc"), "");
  }
  // Opening the stream again empties the file first, so just the broken text remains.
  std::ofstream(file) << "<nodeProps><leafRule";
  {
    LogCapture log;
    NodeProps broken(std::make_shared<GenericNodePropsContext>(file.string(), embeddedNodePropsDocument()));
    EXPECT_EQ(log.messages().back(), "Can't parse node properties data - node properties will not be available.");
    EXPECT_EQ(broken.getProp("/dev1/demods/0/rate", "desc"), "");  // the built-in one is not tried
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolva
