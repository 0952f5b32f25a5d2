// The reading of compensation documents through the flat JSON reader: every document reads to the same set,
// the same log and the same exception as through the property tree reader alone, and the flat reader takes
// exactly the texts it can read as that reader does.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "modules/impedance/calib_fixtures.h"
#include "modules/impedance/calib_traces.h"
#include "modules/impedance/json_flat.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using detail::FlatJson;

// The %a format writes the binary value exactly, so two doubles that differ only in the last bit,
// or only in the sign of zero, give different texts. A decimal format with few digits would hide
// such differences between the two readers.
std::string hex(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

// Serves float and double lists alike: widening a float to double loses nothing, so the text still
// stands for the exact element. The space after each element keeps neighbours from running
// together.
template <class List>
std::string numbers(List const& list) {
  std::string out = "[";
  for (auto const& v : list) out += hex(static_cast<double>(v)) + " ";
  return out + "]";
}

std::string complexes(CalibTraces::ComplexList const& list) {
  std::string out = "[";
  for (auto const& v : list) out += hex(v.real()) + "," + hex(v.imag()) + " ";
  return out + "]";
}

std::string pairs(std::vector<CalibTraces::Pair> const& list) {
  std::string out = "[";
  for (auto const& [a, b] : list) out += hex(a) + "," + hex(b) + " ";
  return out + "]";
}

// Everything a read sets, numbers to the bit.
std::string describe(CalibTraces const& set) {
  std::ostringstream out;
  auto const& h = set.header;
  out << "version " << h.version << " device " << h.device << " time " << h.time << " comment " << h.comment
      << " preamp " << h.preamp << " last " << h.lastInternalCalib << " mode " << static_cast<int>(h.mode)
      << " start " << hex(h.start) << " stop " << hex(h.stop) << " points " << h.points << " delays "
      << numbers(h.compDelay) << " 4T " << pairs(h.freqLimit4T) << " 2T " << pairs(h.freqLimit2T) << " inputs "
      << h.currentInput << "," << h.voltageInput << "\n";
  for (auto const& t : set.traces) {
    out << "trace flags " << t.flags << " channels " << t.voltageChannel << t.currentChannel << t.outputChannel
        << " ranges " << numbers(t.voltageRanges) << numbers(t.currentRanges) << " gains " << hex(t.extVoltageGain)
        << hex(t.extCurrentGain) << " offsets " << hex(t.voltageOffset) << hex(t.currentOffset) << " pairs "
        << pairs({t.shortRL, t.openRC, t.loadRC, t.short2TRL, t.open2TRC, t.load2TRC}) << " f "
        << numbers(t.frequency);
    // The six lists go out in a fixed order without names, so their position tells them apart; an
    // empty list still prints its brackets and holds its place.
    for (auto const* list :
         {&t.shortData, &t.openData, &t.loadData, &t.commonModeData, &t.short2PtData, &t.load2PtData}) {
      out << " " << complexes(*list);
    }
    // The slopes are not in the document but are prepared from the load data on reading. Including
    // them shows whether both paths also leave the same derived state.
    out << " slopes " << complexes(t.loadInterp.slopes()) << "\n";
  }
  return out.str();
}

// The set a read leaves (it starts from a set of its own), what it logged and what it threw.
std::string outcome(std::string const& text, bool treeOnly) {
  // Starting from a filled set makes a read that changes nothing, or stops halfway,
  // distinguishable from one that replaces the contents.
  auto set = testing::workedExampleSet();
  // Has to exist before the read starts, since the messages are collected from it after the try
  // block.
  testing::LogCapture log;
  std::string thrown;
  try {
    // Copied by iterators, so a zero byte inside the text reaches the reader like any other byte;
    // one of the documents ends with one.
    std::vector<unsigned char> const data(text.begin(), text.end());
    if (treeOnly) {
      detail::parseCalibTraceJsonTree(set, data, "dev99");
    } else {
      set.parseCalibTraceJSON(data, "dev99");
    }
  } catch (std::exception const& e) {
    // Caught by reference, so typeid gives the type actually thrown. Two exceptions with the same
    // message but different types therefore count as different outcomes.
    thrown = std::string(typeid(e).name()) + ": " + e.what();
  }
  std::string logged;
  for (auto const& m : log.messages()) logged += m + "\n";
  // The set is described after a throw as well, so both paths have to leave the same partly read
  // state and not merely fail alike.
  return describe(set) + "log:\n" + logged + "thrown: " + thrown;
}

std::string document(CalibTraces const& set) {
  std::vector<unsigned char> out;
  set.calibTracesToJson(out);
  return std::string(out.begin(), out.end());
}

std::string header(std::string const& members) { return R"({"HEADER": {)" + members + "}}"; }

// Wraps the members in a single trace without a header. The condition needs a voltage and a
// current range and the data a frequency, or the reader leaves the trace out and its other members
// never show.
std::string trace(std::string const& condition, std::string const& data) {
  return R"({"TRACES": [{"CONDITION": {)" + condition + R"(}, "TRACE": {)" + data + "}}]}";
}

// The outer object counts as a level too, so nested(62) is 63 levels deep and nested(70) is 71.
// That puts them on either side of the limit of 64.
std::string nested(int levels) {
  return R"({"HEADER": {"MODE": "SO"}, "DEEP": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// No expected values are written down here: the tree reader's outcome is the reference, for
// documents that read well and for those that are refused. A new case needs only its text in the
// list.
TEST(CalibJsonFlat, EveryDocumentReadsAsThroughThePropertyTreeAlone) {
  std::string const ranges = R"("VOLTAGERANGES": [3], "CURRENTRANGES": [0.01])";
  auto withText = testing::fullSet();
  // Takes the writer through the characters with a short escape, a control character that has
  // none, and a two-byte UTF-8 sequence that must survive as it is.
  withText.header.comment = "quotes \" and \\ / \b\f\n\r\t, a control \x01 and 10 \xc2\xb5m";
  // Several numbers sit right at a rounding edge. 1.0000000596046447753906250001 lies just above
  // the middle between 1 and the next float: rounded straight to float it goes up, but by way of
  // double it lands on the exact middle and then goes to 1. 2.4703282292062328e-324 is just over
  // half the smallest double, so correct rounding gives that smallest double and not zero.
  // 4294967296 and 9223372036854775808 are each one past the largest value of 32-bit unsigned and
  // 64-bit signed integers.
  std::vector<std::string> const documents{
      // written sets, and the tolerant reading of keys, pairs and ranges
      document(testing::fullSet()),
      document(testing::workedExampleSet()),
      document(withText),
      document(CalibTraces()),
      R"({"header": {"mode": "sol", "Points": 3, "FREQLIMIT4T": [[1, 2], [3, 4]], "currentinput": "auxin2"},
          "Traces": [{"condition": {"VOLTAGERANGES": 3, "CURRENTRANGES": [0.01], "SHORTRL": [1, 2, 3]},
                      "trace": {"frequency": [1, 2], "load": [[1, 2], [3]], "LOAD1": [[4, 5]]}}]})",
      // texts: escapes, \u (the tree reads it), UTF-8 as it comes, broken sequences and raw control bytes
      header(R"("COMMENT": "a\"b\\c\/d\be\ff\ng\rh\ti")"),
      header(R"("COMMENT": "\u00b5, \ud83d\ude00", "TIME": "x")"),
      header("\"COMMENT\": \"10 \xc2\xb5m, \xe2\x82\xac, \xf0\x9f\x98\x80\""),
      header("\"COMMENT\": \"\x80\""),
      header("\"COMMENT\": \"\xc2\""),
      header("\"COMMENT\": \"\xf8\x80\x80\x80\x80\""),
      header("\"COMMENT\": \"tab\there\""),
      header(R"("COMMENT": "\x")"),
      header(R"("COMMENT": "unterminated)"),
      // numbers at and beyond the ends of their types, and texts that are no numbers
      header(R"("START": 1.7976931348623157e308, "STOP": 4.9e-324, "POINTS": -9223372036854775808)"),
      header(R"("START": 1e400)"),
      header(R"("START": -1e400)"),
      header(R"("START": 1e-400, "STOP": -0)"),
      header(R"("START": 2.4703282292062328e-324)"),
      header(R"("START": "12.5", "STOP": " 7 ")"),
      header(R"("START": "ten")"),
      header(R"("START": "inf")"),
      header(R"("START": true)"),
      header(R"("START": {})"),
      header(R"("START": [1])"),
      header(R"("START": null, "STOP": "null")"),
      header(R"("VERSION": null)"),
      header(R"("VERSION": -1)"),
      header(R"("VERSION": 4294967295)"),
      header(R"("VERSION": 4294967296)"),
      header(R"("VERSION": 1.5)"),
      header(R"("VERSION": 1e2)"),
      header(R"("POINTS": 9223372036854775808)"),
      header(R"("COMPDELAY": [0.1, null, 1E+2, -0.0, 123456789012345678901234567890])"),
      trace(ranges + R"(, "EXTCURRENTGAIN": 3.4028235e38)", R"("FREQUENCY": [1])"),
      trace(ranges + R"(, "EXTCURRENTGAIN": 3.5e38)", R"("FREQUENCY": [1])"),
      trace(ranges + R"(, "EXTCURRENTGAIN": 1e-46)", R"("FREQUENCY": [1])"),
      trace(ranges + R"(, "EXTCURRENTGAIN": 1.0000000596046447753906250001)", R"("FREQUENCY": [1])"),
      trace(R"("VOLTAGERANGES": "3", "CURRENTRANGES": [])", R"("FREQUENCY": [1])"),
      trace(ranges + R"(, "FLAGS": 33, "OUTPUTCHANNEL": 1)", R"("FREQUENCY": [1, 2], "SHORT": [[1, 2], 3])"),
      trace(ranges, R"("FREQUENCY": [1, 2], "OPEN": [[1, 2], [null, 1e999]])"),
      // structure: order, repeats, other tops, the end of the text, nesting
      R"({"TRACES": [], "HEADER": {"MODE": "SO"}, "HEADER": {"MODE": "SOL"}, "TRACES": []})",
      R"({"TRACES": [{"CONDITION": {"VOLTAGERANGES": [3], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}}],
          "HEADER": {"MODE": "INTERNAL", "DEVICE": "dev7"}})",
      R"([{"HEADER": {"MODE": "SO"}}])",
      "12",
      "",
      " \n\t\r ",
      "\xef\xbb\xbf" + header(R"("MODE": "SO")"),
      "\xef" + header(R"("MODE": "SO")"),
      header(R"("MODE": "SO")") + " x",
      header(R"("MODE": "SO")") + std::string(1, '\0'),
      header(R"("MODE": "SO",)"),
      R"({"HEADER": {"COMPDELAY": [1,]}})",
      R"({"HEADER": {"COMPDELAY": [01]}})",
      R"({"HEADER": {"COMPDELAY": [1.]}})",
      R"({"HEADER": {"COMPDELAY": [.5, +1]}})",
      R"({"HEADER": {"COMPDELAY": [1e]}})",
      R"({"HEADER": {"MODE" "SO"}})",
      R"({"HEADER": {MODE: "SO"}})",
      R"({"HEADER": {"MODE": tru}})",
      nested(60),
      nested(70),
  };
  for (auto const& text : documents) {
    EXPECT_EQ(outcome(text, false), outcome(text, true)) << text;
  }
}

TEST(CalibJsonFlat, TakesWhatItReadsAsTheTreeDoesAndLeavesTheRest) {
  struct Case {
    std::string text;
    bool taken;
  };
  std::vector<Case> const cases{
      {document(testing::fullSet()), true},
      {"{\"a\": \"x\\\"y\\n\", \"b\": \"\xc2\xb5\"}", true},
      {nested(62), true},
      {"[1, -0.5e+3, true, false, null, \"s\", {}, []]", true},
      {R"({"a": "\u0041"})", false},
      {"\xef\xbb\xbf{}", false},
      {nested(70), false},
      {R"({"a": 1,})", false},
      {R"({"a": 01})", false},
      {"{\"a\": \"\x01\"}", false},
      {"{} {}", false},
      {"", false},
  };
  for (auto const& c : cases) {
    // A new reader for each case, so nothing kept from an earlier text can influence the result.
    FlatJson flat;
    EXPECT_EQ(flat.read(c.text), c.taken) << c.text;
  }

  // The tree of a document: members and elements in order, arrays with empty keys, scalars as their texts.
  std::string const text = R"({"A": [1.5e3, "t\tx", null, {}], "a": {"k": false}, "A": []})";
  FlatJson flat;
  ASSERT_TRUE(flat.read(text));
  std::vector<std::string> seen;
  for (auto const& [key, member] : flat.root()) {
    seen.push_back(std::string(key) + ":" + std::to_string(member.size()));
    for (auto const& [inner, value] : member) {
      // data() is the scalar's text, unescaped but not converted: 1.5e3 stays "1.5e3" and is
      // marked as a number, the escape in "t\tx" has become a tab, and null is the plain text
      // "null" without the mark. An empty object has empty text and size 0.
      seen.push_back("  " + std::string(inner) + "=" + std::string(value.data()) + (value.number() ? " #" : "") +
                     " " + std::to_string(value.size()));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A:4", "  =1.5e3 # 0", "  =t\tx 0", "  =null 0", "  = 0", "a:1",
                                            "  k=false 0", "A:0"}));
}

}  // namespace
}  // namespace tolva
