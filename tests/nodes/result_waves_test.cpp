/*
 * Checks that the advisor and spectrum waves keep named vectors of doubles at one common length,
 * with NaN marking values not yet set. Construction fixes the set of names, and looking up or
 * assigning any other name is logged rather than thrown. A bad index, mismatched vector lengths or
 * an unknown spectrum type do throw.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "nodes/samples/core_result_waves.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

// Keeps the container's iteration order, so the expected lists also pin the order of the signals.
std::vector<std::string> namesOf(auto const& signals) {
  std::vector<std::string> names;
  for (auto const& [name, values] : signals) names.push_back(name);
  return names;
}

// True for an empty vector as well, so callers check the length separately where it matters.
bool allNaN(std::vector<double> const& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

TEST(AdvisorWave, Construction) {
  CoreAdvisorWave const empty;
  EXPECT_EQ(namesOf(empty.doubleSignals()), (std::vector<std::string>{"grid", "x", "y"}));
  EXPECT_TRUE(empty.doubleSignal("grid").empty() && empty.doubleSignal("x").empty() && empty.doubleSignal("y").empty());
  EXPECT_EQ(empty.size(), 0u);

  std::vector<double> const three{1, 2, 3};
  EXPECT_EQ(testing::failureOf([&] {
              CoreAdvisorWave(CoreAdvisorWave::ADVISOR_TIME_RESPONSE, 0, three, three, {1, 2});
            }),
            "Illegal size of vectors in CoreAdvisorWave.");
  CoreAdvisorWave const wave(CoreAdvisorWave::ADVISOR_TIME_RESPONSE, 0, three, three, three);
  EXPECT_EQ(wave.size(), 3u);
  EXPECT_EQ(wave.sampleFormat, 1u);
  EXPECT_EQ(wave.doubleSignal("y"), three);

  CoreAdvisorWave const sized(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 4, 2);
  EXPECT_EQ(sized.doubleSignal("x").size(), 4u);
  EXPECT_TRUE(allNaN(sized.doubleSignal("x")));
}

TEST(AdvisorWave, MissingSignalsAreLoggedAndAnsweredWithNaN) {
  tolva::testing::LogCapture log;
  CoreAdvisorWave wave(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 5, 0);
  // as_const selects the const lookup, which answers an unknown name with a NaN vector as long as
  // the wave, here 5.
  auto const& missing = std::as_const(wave).doubleSignal("phase");
  EXPECT_EQ(missing.size(), 5u);
  EXPECT_TRUE(allNaN(missing));
  wave.assign("z", 7.0, 0);
  EXPECT_THAT(log.messages(), ::testing::ElementsAre("Signal 'phase' not found.", "Signal 'z' not found."));

  CoreAdvisorWave small(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 3, 0);
  // With 3 samples the last valid index is 2, so index 3 throws even though the signal exists.
  EXPECT_THROW(small.assign("x", 7.0, 3), std::out_of_range);
  small.assign("x", 7.0, 2);
  EXPECT_EQ(small.doubleSignal("x")[2], 7.0);
}

TEST(SpectrumWave, SignalsAndResizing) {
  CoreSpectrumWave wave(CoreSpectrumWave::SPECTRUM_DEMOD, 4);
  EXPECT_EQ(namesOf(wave.doubleSignals()), (std::vector<std::string>{"filter", "grid", "r", "x", "y"}));
  EXPECT_TRUE(allNaN(wave.doubleSignal("r")));
  EXPECT_TRUE(wave.hasDoubleSignal("filter"));
  EXPECT_FALSE(wave.hasDoubleSignal("phase"));

  wave.doubleSignal("x") = {1, 2, 3, 4};
  // Shrinking to 2 drops the values 3 and 4 for good; growing back to 4 fills those places with
  // NaN.
  wave.resize(2);
  wave.resize(4);
  auto const& x = wave.doubleSignal("x");
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], 2.0);
  EXPECT_TRUE(std::isnan(x[2]) && std::isnan(x[3]));
  // x holds 1 at index 0, so a NaN here shows the selected value is not taken from x.
  EXPECT_TRUE(std::isnan(selectSignal(wave, 0)));

  EXPECT_EQ(testing::failureOf([] { CoreSpectrumWave(static_cast<CoreSpectrumWave::SpectrumResultType_enum>(0), 4); }),
            "Unknown type for spectrum wave.");
}

}  // namespace
}  // namespace tolva
