/*
 * Queries the built-in session and module documents for options, keywords, units, descriptions and
 * preprocessors, and checks how the device text steers each answer. A lookup tries the device
 * type, then its family, then the entry without a device. The expected values come from the
 * built-in documents, so a change there can fail these tests without a change in the lookup code.
 * Small documents made in place cover cases that need special entries.
 */
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/node_props/node_props_documents.h"
#include "node_props_fixture.h"

namespace tolva {
namespace {

using Keywords = std::vector<std::string>;

// value -> keywords, as applyToOptions reports them for one device.
std::map<std::string, Keywords> optionKeywords(const NodeProps& props, const std::string& path,
                                              const std::string& device) {
  // A value reported twice would keep the keywords of its last report, as the map is keyed by
  // value.
  std::map<std::string, Keywords> result;
  props.applyToOptions(
      path, device,
      [&](const std::string& value, const Keywords& keywords, const std::string&) {
        result[value] = keywords;
        // True keeps the walk going: KX4 gets all four of its options this way.
        return true;
      },
      "");
  return result;
}

TEST(NodePropsQueries, InputSelectKeywordsFollowTheDevice) {
  const auto& props = sessionNodeProps();
  const std::string path = "/dev1234/scopes/0/channels/0/inputselect";

  // The whole map is compared, so an extra option for KX4 fails the test just as a missing one
  // does.
  const auto kx4 = optionKeywords(props, path, "KX4");
  EXPECT_EQ(kx4, (std::map<std::string, Keywords>{{"0", {"sigin0", "signal_input0"}},
                                                   {"1", {"sigin1", "signal_input1"}},
                                                   {"2", {"sigout0", "signal_output0"}},
                                                   {"3", {"sigout1", "signal_output1"}}}));
  const auto vtr = optionKeywords(props, path, "VTR");
  EXPECT_EQ(vtr.at("2"), (Keywords{"trigin0", "trigger_input0"}));
  EXPECT_EQ(vtr.count("8"), 1u);
  // A type name selects by type first, then by its family.
  EXPECT_EQ(optionKeywords(props, path, "KX4LI").at("2"), (Keywords{"sigout0", "signal_output0"}));
  // The same value carries other keywords here than on KX4, so keywords must not be reused across
  // devices.
  EXPECT_EQ(optionKeywords(props, path, "RHVQA4").at("0"), (Keywords{"qa_input0"}));
}

TEST(NodePropsQueries, KeywordValues) {
  const auto& props = sessionNodeProps();
  const std::string pid = "/dev1/pids/0/output";
  // A keyword has no fixed number: auxout_offset is 3 on KX4 and 5 on JV, while 3 on VTR means
  // demod_phase.
  EXPECT_EQ(props.resolveKeywordValue(pid, "KX4", "auxout_offset", ""), 3);
  EXPECT_EQ(props.resolveKeywordValue(pid, "JV", "auxout_offset", ""), 5);
  EXPECT_EQ(props.resolveKeywordValue(pid, "VTR", "demod_phase", ""), 3);
  // A keyword the device lacks gives nullopt rather than 0, because 0 is itself a valid option
  // value.
  EXPECT_EQ(props.resolveKeywordValue(pid, "KX4", "demod_phase", ""), std::nullopt);
  EXPECT_EQ(props.resolveKeywordValue(pid, "JV", "Demod_Phase", ""), std::nullopt);
  // The number comes from the document and not from the meaning of the word: "off" is 1 on this
  // node.
  EXPECT_EQ(props.resolveKeywordValue("/dev1/aucarts/0/enable", "RHV", "off", ""), 1);

  const auto tree = props.getOptionsPTree("/dev1/auxouts/0/outputselect", "KX4");
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.begin()->first, "-1");  // -1 comes before 0
  // The keywords are stored in front of the text, in the form that parseDescriptionWithKeywords
  // takes apart.
  EXPECT_EQ(tree.begin()->second.data(), "\"manual\": Manual");
}

TEST(NodePropsQueries, DevicePropertiesAndUnits) {
  const auto& props = sessionNodeProps();
  const std::string range = "/dev1/sigouts/0/range";
  EXPECT_EQ(props.resolveDeviceProp(range, "desc", "RHVLI"), "Sets the maximum output power.");
  EXPECT_EQ(props.resolveDeviceProp(range, "desc", "VTRLI"), "Sets the output voltage range.");  // by family
  // With no device there is no guess: texts that exist per device stay hidden and the result is
  // empty.
  EXPECT_EQ(props.resolveDeviceProp(range, "desc", ""), "");
  EXPECT_EQ(props.getUnit(range, "JV"), "V");
  EXPECT_EQ(props.getUnit(range, "RHVLI"), "dBm");
  // A missing unit is reported as "None", whereas a missing description is an empty string.
  EXPECT_EQ(props.getUnit(range, "KX4"), "None");
  EXPECT_EQ(props.getUnit("/dev1/demods/0/sample", "JV"), "Dependent");
  EXPECT_EQ(props.getUnit("/dev1/demods/0/rate", ""), "1/s");
  EXPECT_EQ(props.resolveDeviceProp("/dev1/demods/0/rate", "desc", "xyz"),
            props.resolveDeviceProp("/dev1/demods/0/rate", "desc", ""));
}

TEST(NodePropsQueries, PerDeviceFallThrough) {
  // An empty per-device value falls through to the family and then the plain key.
  const auto props = testing::makeNodeProps(R"(<nodeProps>
      <leafRule match="/a"><desc>plain</desc><desc device="RHVQA4"></desc><desc device="unknown">odd</desc></leafRule>
    </nodeProps>)");
  // The lookup passes the empty entry for RHVQA4, finds none for the family RHV and ends at
  // "plain".
  EXPECT_EQ(props.resolveDeviceProp("/a", "desc", "RHVQA4"), "plain");
  EXPECT_EQ(props.resolveDeviceProp("/a", "desc", "QQ"), "odd");  // the family of QQ is "unknown"
  EXPECT_EQ(props.resolveDeviceProp("a", "desc", ""), "plain");
}

TEST(NodePropsQueries, Preprocessors) {
  const auto& props = sessionNodeProps();
  const std::string wave = "/dev12000/qachannels/0/generator/waveforms/3/wave";
  // Preprocessors are shared objects handed out by reference, so comparing addresses tells which
  // one was chosen.
  EXPECT_EQ(&props.getPreprocessor(wave, "RHV"), &RhvWaveformPreprocessor::get());
  // Paths match in any case, and the type RHVQA4 finds the entry of its family.
  EXPECT_EQ(&props.getPreprocessor("/DEV12000/QACHANNELS/1/SPECTROSCOPY/ENVELOPE/WAVE", "RHVQA4"),
            &RhvWaveformPreprocessor::get());
  EXPECT_EQ(&props.getPreprocessor(wave, "VTR"), &ValuePreprocessor::getDefault());
  EXPECT_EQ(&props.getPreprocessor("/dev1/demods/0/rate", "RHV"), &ValuePreprocessor::getDefault());
  // True although VTR gets the default for this very path: the check asks whether any device has
  // the property.
  EXPECT_TRUE(props.hasPropIgnoreDevice(wave, NodePropName::preprocessor));
  EXPECT_FALSE(props.hasPropIgnoreDevice("/dev1/demods/0/rate", NodePropName::preprocessor));
  EXPECT_TRUE(props.hasPropIgnoreDevice("/dev1/demods/0/rate", ""));

  // A name nobody registered is an error rather than an unconverted send.
  const auto odd = testing::makeNodeProps(R"(<nodeProps>
      <leafRule match="/a"><preprocessor>Mystery</preprocessor></leafRule></nodeProps>)");
  // The document itself loads without complaint; the unknown name shows up when the preprocessor
  // is asked for.
  EXPECT_THROW(odd.getPreprocessor("/a", ""), Exception);
}

TEST(NodePropsQueries, ModuleFallbackPaths) {
  const auto& props = moduleNodeProps();
  // The module's own path is unknown, so the lookup moves to the shared "common/" branch. If that
  // fails too, the path comes back unchanged, as the next check shows.
  EXPECT_EQ(props.getFallbackPath("save/directory", "sweep"), "common/save/directory");
  EXPECT_EQ(props.getFallbackPath("no/such/param", "sweep"), "no/such/param");
  // Keyword lookup takes the same detour: the short path resolves through the module name to the
  // options under "common/".
  EXPECT_EQ(props.resolveKeywordValue("save/fileformat", "", "hdf5", "sweep"), 4);
  const auto formats = props.getOptionsPTree("common/save/fileformat", "");
  // Collected into a vector so that the order of the options is checked along with their texts.
  std::vector<std::string> texts;
  for (const auto& [value, child] : formats) texts.push_back(value + "=" + child.data());
  EXPECT_EQ(texts, (std::vector<std::string>{"0=\"mat\": MATLAB", "1=\"csv\": CSV",
                                             "2=\"zview\": ZView (Impedance data only)",
                                             "3=\"sxm\": SXM (Image format)", "4=\"hdf5\": HDF5"}));
  EXPECT_TRUE(props.existingNode("sweep"));
}

TEST(NodePropsQueries, KeywordDescriptions) {
  EXPECT_EQ(makeDescriptionWithKeywords("Signal Input 1", {"sigin0", "signal_input0"}),
            "\"sigin0\", \"signal_input0\": Signal Input 1");
  EXPECT_EQ(makeDescriptionWithKeywords("Plain", {}), "Plain");

  using Parsed = std::pair<std::string, Keywords>;
  // Parsing is all or nothing. The separators must be exactly a comma with a blank and a colon
  // with a blank, and the text must stay on one line; otherwise the input comes back whole with no
  // keywords. An empty text after the colon is accepted.
  EXPECT_EQ(parseDescriptionWithKeywords("\"a\", \"b\": text"), (Parsed{"text", {"a", "b"}}));
  EXPECT_EQ(parseDescriptionWithKeywords("\"a\": "), (Parsed{"", {"a"}}));
  EXPECT_EQ(parseDescriptionWithKeywords("no keywords: here"), (Parsed{"no keywords: here", {}}));
  EXPECT_EQ(parseDescriptionWithKeywords("\"a\": two\nlines"), (Parsed{"\"a\": two\nlines", {}}));
  EXPECT_EQ(parseDescriptionWithKeywords("\"a\",\"b\": x"), (Parsed{"\"a\",\"b\": x", {}}));
}

}  // namespace
}  // namespace tolva
