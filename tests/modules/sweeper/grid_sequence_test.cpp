// Relative paths, the three device path kinds, and the grid sequences built from them, multiband included.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "modules/sweeper/grid_sequence.h"
#include "modules/sweeper/relative_path.h"

namespace tolva {
namespace {

using detail::getRhvliBands;
using detail::makeSweeperGridSequence;
using detail::splitToAbsoluteAndRelative;

// The two overloads choose the type a NodeValue holds. A plain 0 would be ambiguous between them,
// which is why the tests write int64_t{0}.
NodeSetting setting(std::string const& path, int64_t value) { return {RelativePath(path), NodeValue(value)}; }
NodeSetting setting(std::string const& path, double value) { return {RelativePath(path), NodeValue(value)}; }

TEST(RelativePath, StripsTheDeviceLevelAndOneSlashAtEachEnd) {
  struct Case {
    char const* in;
    char const* out;
  } const cases[] = {
      {"/dev8/oscs/0/freq", "oscs/0/freq"}, {"/DEV8/oscs/0/freq", "oscs/0/freq"}, {"oscs/0/freq/", "oscs/0/freq"},
      {"/oscs/0/freq", "oscs/0/freq"},      {"oscs/0/freq", "oscs/0/freq"},       {"", ""},
      {"/dev123/", "dev123"},               {"/dev123/oscs/0/freq/", "oscs/0/freq"}, {"/qx/about", "about"},
  };
  // A leading device level is dropped only when something follows it: "/dev123/" loses just its
  // slashes and stays "dev123". In "/oscs/0/freq" the first level is no device, so it remains.
  for (auto const& c : cases) EXPECT_EQ(RelativePath(c.in).toString(), c.out) << c.in;
  // A path sorts before the paths that extend it.
  EXPECT_LT(RelativePath("oscs"), RelativePath("oscs/0"));
  // Equality looks at the stripped path, so the same node on a device and without one compares
  // equal.
  EXPECT_EQ(RelativePath("/dev1/a"), RelativePath("a"));
}

TEST(RelativePath, DemodulatorIndexOfOneDigitSamplePathsOnly) {
  EXPECT_EQ(detail::getDemodulatorIndex(NodePath("/dev2345/demods/3/sample")), 3u);
  // The match ignores case for every level of the path.
  EXPECT_EQ(detail::getDemodulatorIndex(NodePath("/DEV8/DEMODS/0/SAMPLE")), 0u);
  // Two digits give no index at all, rather than the first digit; the lines below also rule out a
  // longer path and another leaf.
  EXPECT_FALSE(detail::getDemodulatorIndex(NodePath("/dev2345/demods/12/sample")));
  EXPECT_FALSE(detail::getDemodulatorIndex(NodePath("/dev2345/demods/3/sample/x")));
  EXPECT_FALSE(detail::getDemodulatorIndex(NodePath("/dev2345/demods/3/order")));
}

TEST(RelativePath, PathKindsMakeAndMatch) {
  EXPECT_EQ(OscillatorFrequencyPath::make("2").toString(), "oscs/2/freq");
  EXPECT_EQ(CenterFrequencyPath::make("1").toString(), "synthesizers/1/centerfreq");
  EXPECT_EQ(RfModePath::make(RfModePath::Output, "0").toString(), "sigouts/0/rfpath");
  EXPECT_EQ(RfModePath::make(RfModePath::Input, "3").toString(), "sigins/3/rfpath");
  // The oscillator path matches in any case, unlike the two other kinds, which accept lower case
  // only.
  EXPECT_EQ(OscillatorFrequencyPath::match(RelativePath("OSCS/2/FREQ")), 2u);
  EXPECT_FALSE(OscillatorFrequencyPath::match(RelativePath("oscs/10/freq")));
  // The whole path has to match, not just its end.
  EXPECT_FALSE(OscillatorFrequencyPath::match(RelativePath("x/oscs/1/freq")));
  // The device level has gone by the time of the match, since RelativePath strips it on
  // construction.
  EXPECT_EQ(CenterFrequencyPath::match(RelativePath("/dev1/synthesizers/4/centerfreq")), 4u);
  EXPECT_FALSE(CenterFrequencyPath::match(RelativePath("Synthesizers/0/centerfreq")));
  EXPECT_EQ(RfModePath::match(RelativePath("sigouts/1/rfpath")), 1u);
  EXPECT_EQ(RfModePath::match(RelativePath("sigins/1/rfpath")), 1u);
  EXPECT_FALSE(RfModePath::match(RelativePath("SIGINS/1/rfpath")));
  try {
    // The value 2 is neither Output nor Input. It must raise an error and not yield a path, and
    // ADD_FAILURE catches the case where nothing is thrown.
    RfModePath::make(static_cast<RfModePath::Signal>(2), "0");
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unknown RF mode signal.");
  }
}

TEST(GridSequence, PlainNodesWriteTheGridValueAsADouble) {
  // A sequence holds one inner list per grid value, and each list holds the node writes for that
  // step in order.
  GridSequence const expected{{setting("oscs/0/freq", 1.0)}, {setting("oscs/0/freq", 2.0)},
                              {setting("oscs/0/freq", 3.0)}};
  EXPECT_EQ(makeSweeperGridSequence({1, 2, 3}, "oscs/0/freq", getRhvliBands()), expected);
  EXPECT_EQ(makeSweeperGridSequence({1, 2, 3}, "/dev1234/oscs/0/freq", getRhvliBands()), expected);
  // Not multiband nodes: a capital letter, a two-digit index.
  for (char const* node : {"Multiband/sigins/0/oscs/1", "multiband/sigins/10/oscs/1"}) {
    // The value 3e9 would need an RF band on a multiband node; here it is written unchanged to the
    // node as given.
    EXPECT_EQ(makeSweeperGridSequence({3e9}, node, getRhvliBands()), (GridSequence{{setting(node, 3e9)}}));
  }
}

TEST(GridSequence, MultibandSwitchesPathsBandsAndOffsets) {
  GridSequence const expected{
      {setting("sigouts/0/rfpath", int64_t{0}), setting("sigins/0/rfpath", int64_t{0}), setting("oscs/1/freq", 1e8)},
      {setting("sigouts/0/rfpath", int64_t{1}), setting("sigins/0/rfpath", int64_t{1}),
       setting("synthesizers/0/centerfreq", 1e9), setting("oscs/1/freq", -1e8)},
      {setting("oscs/1/freq", -5e7)},
      {setting("sigouts/0/rfpath", int64_t{0}), setting("sigins/0/rfpath", int64_t{0}), setting("oscs/1/freq", 3e8)},
  };
  // A step writes only what changes. 1e8 needs no band, so both path modes are 0 and the frequency
  // is direct. 9e8 switches to RF with centre 1e9 and offset -1e8. 9.5e8 stays in that band and
  // writes only the offset of -5e7. 3e8 switches the modes back and needs no centre.
  auto const sequence = makeSweeperGridSequence({1e8, 9e8, 9.5e8, 3e8}, "multiband/sigins/0/oscs/1", getRhvliBands());
  EXPECT_EQ(sequence, expected);
  // Integers for the path modes, doubles for every frequency.
  EXPECT_EQ(sequence[1][0].second.index(), 0u);
  EXPECT_EQ(sequence[1][2].second.index(), 1u);

  // Starting in RF; moving between RF bands writes the new centre and the offset, no path modes.
  GridSequence const rf{
      {setting("sigouts/2/rfpath", int64_t{1}), setting("sigins/2/rfpath", int64_t{1}),
       setting("synthesizers/2/centerfreq", 2.9e9), setting("oscs/3/freq", 1.5e8)},
      {setting("synthesizers/2/centerfreq", 2.8e9), setting("oscs/3/freq", 2e8)},
  };
  // The signal index 2 also selects the output and the synthesizer, while the oscillator keeps its
  // own index 3. The offsets are 3.05e9 - 2.9e9 = 1.5e8 and 3e9 - 2.8e9 = 2e8.
  EXPECT_EQ(makeSweeperGridSequence({3.05e9, 3e9}, "/dev1/multiband/sigins/2/oscs/3", getRhvliBands()), rf);
}

TEST(GridSequence, BandTableAndSplits) {
  auto const& bands = getRhvliBands();
  ASSERT_EQ(bands.size(), 75u);
  EXPECT_EQ(bands[14].minFrequency, 2.19e9);
  EXPECT_EQ(bands[14].maxFrequency, 2.2e9);
  // The centre may lie outside its band: from 2.19e9 to 2.2e9 the offsets run from -1.1e8 to -1e8.
  EXPECT_EQ(bands[14].centerFrequency, 2.3e9);
  EXPECT_EQ(bands[73].centerFrequency, 7.9e9);
  // The last limit sits slightly above 8.5e9, so that 8.5e9 itself is still covered.
  EXPECT_EQ(bands[74].maxFrequency, 8500000000.001);
  // Each band starts exactly where the one before ends, so no frequency between the first and the
  // last limit falls into a gap.
  for (size_t k = 1; k < bands.size(); ++k) EXPECT_EQ(bands[k].minFrequency, bands[k - 1].maxFrequency) << k;

  struct Case {
    double f, absolute, relative;
  } const cases[] = {
      {8e8, 0, 8e8},          {-5.0, 0, -5.0},        {9.9e8, 1e9, -1e7},     {2.2e9, 2.3e9, -1e8},
      {2.2e9 + 1, 2.1e9, 100000001}, {8.5e9, 8e9, 5e8}, {8500000000.001, 8e9, 8500000000.001 - 8e9},
  };
  // The upper limit belongs to the lower band. 2.2e9 is still in band 14 and gives centre 2.3e9
  // with offset -1e8, while 1 Hz more falls into the next band, with centre 2.1e9 and offset
  // 100000001. An absolute part of 0 means the value is used directly, which still holds at 8e8
  // and for negative values.
  for (auto const& c : cases) {
    auto const split = splitToAbsoluteAndRelative({c.f}, bands);
    EXPECT_EQ(split[0].absolute, c.absolute) << c.f;
    EXPECT_EQ(split[0].relative, c.relative) << c.f;
  }
}

TEST(GridSequence, ValuesOutsideEveryBandAreRefusedNotClamped) {
  for (double f : {8.6e9, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    try {
      // The first value is valid, so one bad value later in the grid has to refuse the whole
      // sequence. A NaN must be refused as well, although it compares false with every limit.
      makeSweeperGridSequence({1e9, f}, "multiband/sigins/0/oscs/0", getRhvliBands());
      ADD_FAILURE() << "no exception for " << f;
    } catch (QXAPIException const& e) {
      EXPECT_NE(std::string(e.what()).find("lies outside the frequency bands"), std::string::npos) << e.what();
    }
  }
  try {
    splitToAbsoluteAndRelative({8.6e9}, getRhvliBands());
    ADD_FAILURE() << "no exception for the split of 8.6e9";
  } catch (QXAPIException const& e) {
    // The full text is compared to fix the number format: plain digits without an exponent, and
    // the limit with its thousandth of a hertz.
    EXPECT_STREQ(e.what(),
                 "The grid value 8600000000 Hz lies outside the frequency bands of the device (up to 8500000000.001 "
                 "Hz).");
  }
}

}  // namespace
}  // namespace tolva
