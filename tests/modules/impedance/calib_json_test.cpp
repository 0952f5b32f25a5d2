// The JSON document of a compensation set: the writer's exact layout, and the tolerant reader with its
// defaults, pair rules, mode texts, device check and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>

#include "base/errors/exception.h"
#include "modules/impedance/calib_fixtures.h"
#include "modules/impedance/calib_traces.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using C = std::complex<double>;
using Mode = ImpedanceCalibMode;

std::string json(CalibTraces const& set) {
  std::vector<unsigned char> out;
  set.calibTracesToJson(out);
  return std::string(out.begin(), out.end());
}

// Reads into a default set, so what the document does not give shows the defaults. The serial
// stands for the connected device and decides whether an INTERNAL compensation is accepted. The
// returned notes are dropped; tests that need them call the parser themselves.
CalibTraces read(std::string const& text, std::string const& serial = "dev99") {
  CalibTraces set;
  set.parseCalibTraceJSON(std::vector<unsigned char>(text.begin(), text.end()), serial);
  return set;
}

// Compares whole messages, so a longer message that merely contains the text does not count.
bool logged(testing::LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m == text) return true;
  }
  return false;
}

TEST(CalibJson, AnEmptySetIsTheEightLineDocumentAndReadsBackAsTheDefaultHeader) {
  CalibTraces set;
  set.header.comment = "not written without traces";
  // Without traces the header object stays empty, whatever its fields hold, so the comment set
  // above does not appear.
  EXPECT_EQ(json(set), "{\n  \"HEADER\":\n  {\n  },\n  \"TRACES\":\n  [\n  ]\n}\n");
  auto const back = read(json(set));
  EXPECT_TRUE(back.traces.empty());
  EXPECT_EQ(back.header.start, 1000.0);
  EXPECT_EQ(back.header.points, 2);
  // The limit lists come back filled although the document names none: the reader supplies the
  // eight default pairs itself.
  EXPECT_EQ(back.header.freqLimit4T.size(), 8u);
  EXPECT_EQ(back.header.freqLimit2T[2], (CalibTraces::Pair{1e-4, 50000}));
}

TEST(CalibJson, TheWorkedExampleIsWrittenByteForByte) {
  // Compares the whole text, so a change in member order, spacing, digits or the final newline
  // fails here.
  EXPECT_EQ(json(testing::workedExampleSet()), testing::workedExampleDocument());
}

TEST(CalibJson, LllNamesTheFirstListsAsLoadsAndAnyModeReadsThem) {
  auto set = testing::workedExampleSet();
  set.header.mode = Mode::lll;
  // The worked example holds NaN in this list and would write no load entry, so it needs values
  // before the naming can be seen.
  set.traces[0].loadData = {C(100, 1), C(101, 2)};
  auto const text = json(set);
  EXPECT_NE(text.find("\"LOAD2\": [[100, 1] ,[101, 2]],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"LOAD1\": "), std::string::npos);
  // The newline right after the bracket, with no comma, shows that LOAD0 is the last member of the
  // trace data.
  EXPECT_NE(text.find("\"LOAD0\": [[0.05, 0.001] ,[0.0512, 0.01]]\n"), std::string::npos);
  auto const back = read(text);
  ASSERT_EQ(back.traces.size(), 1u);
  EXPECT_EQ(back.header.mode, Mode::lll);
  EXPECT_EQ(back.traces[0].loadData, (std::vector<C>{C(100, 1), C(101, 2)}));
  EXPECT_EQ(back.traces[0].shortData, (std::vector<C>{C(0.05, 0.001), C(0.0512, 0.01)}));
}

TEST(CalibJson, AWrittenSetReadsBackRoundedToEightDigits) {
  auto set = testing::fullSet();
  // The set's own device name is passed as the serial, so the document counts as coming from the
  // connected device.
  auto const back = read(json(set), set.header.device);
  ASSERT_EQ(back.traces.size(), set.traces.size());
  EXPECT_EQ(back.header.comment, set.header.comment);
  EXPECT_EQ(back.header.compDelay, set.header.compDelay);
  EXPECT_EQ(back.header.freqLimit2T, set.header.freqLimit2T);
  for (size_t t = 0; t < set.traces.size(); ++t) {
    auto const& a = set.traces[t];
    auto const& b = back.traces[t];
    // Exact equality holds because these ranges survive eight digits: 0.01f is written as
    // 0.0099999998, which reads back as the same float. Floats in general need nine digits, so
    // other range values in the fixture could fail here.
    EXPECT_EQ(b.currentRanges, a.currentRanges);
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.load2TRC, a.load2TRC);
    ASSERT_EQ(b.frequency.size(), a.frequency.size());
    for (size_t k = 0; k < a.frequency.size(); ++k) {
      // Rounding to eight significant digits shifts a value by at most 5e-8 of its size, so a
      // relative tolerance of 1e-7 leaves a factor of two. At 1000 Hz that allows 1e-4 Hz.
      EXPECT_NEAR(b.frequency[k], a.frequency[k], 1e-7 * a.frequency[k]);
      EXPECT_NEAR(std::abs(b.load2PtData[k] - a.load2PtData[k]), 0.0, 1e-7 * std::abs(a.load2PtData[k]));
    }
    EXPECT_FALSE(b.loadInterp.slopes().empty());  // prepared on reading
  }
}

TEST(CalibJson, TextsAreEscapedAndNonFiniteNumbersBecomeNull) {
  auto set = testing::workedExampleSet();
  set.header.comment = "say \"hi\"\\ now\n\ttab";
  set.traces[0].currentOffset = std::numeric_limits<double>::infinity();
  set.traces[0].loadRC = {std::nan(""), 0.0};
  set.traces[0].shortData[1] = C(0.0512, std::nan(""));  // a NaN imaginary part alone keeps the list
  auto const text = json(set);
  EXPECT_NE(text.find(R"("COMMENT": "say \"hi\"\\ now\n\ttab",)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"CURRENTOFFSET\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"LOADRC\": [null, 0],"), std::string::npos);
  auto const back = read(text);
  ASSERT_EQ(back.traces.size(), 1u);
  EXPECT_EQ(back.header.comment, "say \"hi\"\\ now\n\ttab");
  // Both infinity and NaN are written as null, so the text no longer tells them apart and either
  // is accepted here; a finite value would mean the null was read as a number.
  EXPECT_TRUE(std::isinf(back.traces[0].currentOffset) || std::isnan(back.traces[0].currentOffset));
  EXPECT_TRUE(std::isnan(back.traces[0].loadRC.first));
  EXPECT_TRUE(std::isnan(back.traces[0].shortData[1].imag()));
}

TEST(CalibJson, TheWriterRefusesAnUnknownModeOrInputAndLeavesTheOutput) {
  auto set = testing::workedExampleSet();
  // A marker byte: if the writer cleared or appended to its output before refusing, the last check
  // would find something other than this single 'x'.
  std::vector<unsigned char> out{'x'};
  set.header.mode = static_cast<Mode>(12);
  EXPECT_THROW(set.calibTracesToJson(out), Exception);
  // The mode has to be valid again, or the second throw could still come from the mode and say
  // nothing about the input.
  set.header.mode = Mode::so;
  set.header.voltageInput = 3;
  EXPECT_THROW(set.calibTracesToJson(out), Exception);
  EXPECT_EQ(out, std::vector<unsigned char>{'x'});
}

// One document covers several rules at once. Of its three traces only the first has both ranges
// and frequencies, so the checks on trace 0 concern that one.
TEST(CalibJson, TheReaderMatchesKeysInAnyCaseAndAppliesItsRules) {
  testing::LogCapture log;
  auto const set = read(R"({"header": {"mode": "sol", "Points": 3, "FREQLIMIT4T": [[1, 2], [3, 4]],
    "currentinput": "auxin2", "unknown": 5},
  "Traces": [
   {"condition": {"VOLTAGERANGES": 3, "CURRENTRANGES": [0.01], "SHORTRL": [1, 2, 3], "OPENRC": [5, 6],
                  "SHORT2TRL": [7, 8]},
    "trace": {"frequency": [1, 2], "load": [[1, 2], [3]]}},
   {"condition": {"VOLTAGERANGES": [], "CURRENTRANGES": [0.01]}, "trace": {"FREQUENCY": [1]}},
   {"condition": {"VOLTAGERANGES": [1], "CURRENTRANGES": [0.01]}}
  ]})");
  EXPECT_EQ(set.header.mode, Mode::sol);
  EXPECT_EQ(set.header.points, 3);
  EXPECT_EQ(set.header.currentInput, 9);
  EXPECT_EQ(set.header.freqLimit4T.size(), 8u);  // two pairs: both lists take the defaults
  EXPECT_EQ(set.header.freqLimit4T[0], (CalibTraces::Pair{0.01, 1e7}));
  ASSERT_EQ(set.traces.size(), 1u);  // no voltage range; no frequency
  auto const& trace = set.traces[0];
  // The bare number 3 is taken as a list of one element.
  EXPECT_EQ(trace.voltageRanges, std::vector<float>{3.0f});
  // Three numbers do not make a pair. Neither of the first two is used: both halves become NaN and
  // the message is logged.
  EXPECT_TRUE(std::isnan(trace.shortRL.first) && std::isnan(trace.shortRL.second));
  EXPECT_TRUE(logged(log, "Illegal data pair in JSON."));
  // Not all three 2-terminal pairs: all three are the 4-terminal ones.
  EXPECT_EQ(trace.open2TRC, (CalibTraces::Pair{5, 6}));
  // The document does give [7, 8] for this pair, but with the other two 2-terminal pairs absent
  // the group is replaced, and this one takes the NaN of the refused SHORTRL.
  EXPECT_TRUE(std::isnan(trace.short2TRL.first));
  EXPECT_EQ(trace.loadData[0], C(1, 2));
  // [3] holds one number where two are needed. The point turns into NaN but keeps its place, so
  // the list still lines up with the two frequencies.
  EXPECT_TRUE(std::isnan(trace.loadData[1].real()));
  EXPECT_TRUE(logged(log, "Illegal impedance value in JSON."));
  EXPECT_EQ(trace.openData.size(), 2u);  // padded by the check
  // An unknown mode text gives none without an exception, unlike an unknown input name, which is
  // refused with one.
  EXPECT_EQ(read(R"({"HEADER": {"MODE": "XYZ"}})").header.mode, Mode::none);
}

TEST(CalibJson, EmptyOrBrokenTextLeavesTheSetAsItWas) {
  auto set = testing::workedExampleSet();
  testing::LogCapture log;
  // Empty data are no error: the reader returns without logging and keeps the trace.
  set.parseCalibTraceJSON({}, "dev99");
  EXPECT_EQ(set.traces.size(), 1u);
  EXPECT_TRUE(log.messages().empty());
  // The brace closing the outer object is absent. Text that does not parse gives one returned note
  // and a log entry, not an exception, and the set keeps its contents.
  std::string const broken = R"({"HEADER": {"MODE": "SO"})";
  EXPECT_EQ(set.parseCalibTraceJSON(std::vector<unsigned char>(broken.begin(), broken.end()), "dev99"),
            std::vector<std::string>{"The text is not valid JSON (line 1: expected '}' or ',')."});
  EXPECT_EQ(set.traces.size(), 1u);
  EXPECT_EQ(set.header.device, "dev99");
  EXPECT_FALSE(log.messages().empty());
}

// The reader says what it could not take as the document has it; a document read whole gives no note. Of many
// damaged values the first five are named and the rest counted.
TEST(CalibJson, TheReaderNamesWhatItCouldNotTakeAsItStands) {
  // Each call reads into a new set, so the notes depend on the given text alone.
  auto const notes = [](std::string const& text) {
    CalibTraces set;
    return set.parseCalibTraceJSON(std::vector<unsigned char>(text.begin(), text.end()), "dev99");
  };
  std::vector<unsigned char> whole;
  testing::fullSet().calibTracesToJson(whole);
  CalibTraces set;
  EXPECT_TRUE(set.parseCalibTraceJSON(whole, "dev7000").empty());
  // Traces are counted from 1, and a note repeats the key as the document spells it, here
  // "shortrl". The third trace lacks everything, yet gets a single note, about its frequencies.
  // The bare 2 for the current range is accepted without a note.
  EXPECT_EQ(notes(R"({"TRACES": [{"condition": {"VOLTAGERANGES": [1], "CURRENTRANGES": 2, "shortrl": 4},
                                   "TRACE": {"FREQUENCY": [1, 2, 3], "LOAD2PT": [[1, 2], [3, 4]]}},
                                  {"CONDITION": {"VOLTAGERANGES": [1]}, "TRACE": {"FREQUENCY": [1]}}, {}]})"),
            (std::vector<std::string>{"Illegal data pair in JSON: shortrl of trace 1 is no list of two numbers.",
                                      "The LOAD2PT data of trace 1 hold 2 values for its 3 frequencies.",
                                      "Trace 2 is left out: it has no current range.",
                                      "Trace 3 is left out: it has no frequencies."}));
  // Ten frequencies with ten one-element OPEN values give ten damaged values in a single trace.
  // The frequency count matches, so no note about the list length joins them.
  std::string many = R"({"TRACES": [{"CONDITION": {"VOLTAGERANGES": 1, "CURRENTRANGES": 1}, "TRACE": {"FREQUENCY": [)";
  std::string values;
  for (int k = 0; k < 10; ++k) {
    many += k == 0 ? "1" : ", 1";
    values += k == 0 ? "[1]" : ", [1]";
  }
  auto const read = notes(many + R"(], "OPEN": [)" + values + "]}}]}");
  // Five named notes and one line for the rest: 10 - 5 = 5 more. Index 4 is therefore the fifth
  // value, as values too are counted from 1.
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[4], "Illegal impedance value in JSON: value 5 of OPEN in trace 1 holds 1 element.");
  EXPECT_EQ(read[5], "(5 more.)");
}

// Text nested deeper than 64 levels is refused with its reason, however deep, and within strings brackets do
// not count; a nesting of 64 levels is read.
TEST(CalibJson, DeepNestingIsRefusedWithItsReason) {
  // 65 is the first depth past the limit. None of these texts closes its brackets, yet the refusal
  // gives the nesting as its reason, not the note that broken text gets.
  for (std::size_t depth : {std::size_t{65}, std::size_t{100000}}) {
    for (char open : {'[', '{'}) {
      std::string text;
      for (std::size_t k = 0; k < depth; ++k) text += open == '[' ? "[" : R"({"a":)";
      try {
        read(text);
        // Reached only when read returns. An exception of a type other than Exception leaves the
        // try block and fails the test by itself.
        ADD_FAILURE() << depth << " levels of " << open << " were not refused";
      } catch (Exception const& e) {
        EXPECT_STREQ(e.what(), "The file nests objects and arrays deeper than 64 levels.") << depth;
      }
    }
  }
  std::string const deepString = R"({"COMMENT": ")" + std::string(1000, '[') + R"("})";
  EXPECT_NO_THROW(read(deepString));
  // A \u escape sends the text to the property tree reader, which reads 64 levels.
  std::string const sixtyFour = std::string(63, '[') + R"({"\u0041": 1})" + std::string(63, ']');
  EXPECT_NO_THROW(read(sixtyFour));
}

TEST(CalibJson, BadValuesAndForeignInternalCompensationsAreRefused) {
  // A value that does not convert surfaces as the property tree's own exception type, not as
  // Exception. Code that calls the reader has to expect both.
  EXPECT_THROW(read(R"({"HEADER": {"START": "ten"}})"), boost::property_tree::ptree_bad_data);
  EXPECT_THROW(read(R"({"HEADER": {"CURRENTINPUT": "AUXIN3"}})"), Exception);
  // CURRENTINPUT1 is a valid text for CURRENTINPUT, but each of the two keys accepts only names of
  // its own kind.
  EXPECT_THROW(read(R"({"HEADER": {"VOLTAGEINPUT": "CURRENTINPUT1"}})"), Exception);
  try {
    read(R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "dev7"}})", "dev99");
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Internal calibration cannot be transferred between devices.");
  }
  // The device name matches the serial in any case: "DEV99" is the same device as "dev99".
  EXPECT_NO_THROW(read(R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "DEV99"}})", "dev99"));
  EXPECT_NO_THROW(read(R"({"HEADER": {"DEVICE": "dev7", "MODE": "INTERNAL"}})", "dev99"));  // MODE comes late
}

}  // namespace
}  // namespace tolva
