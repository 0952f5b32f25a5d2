#include <cmath>
#include <numbers>
#include <variant>

#include <gtest/gtest.h>

#include "nodes/statistics/node_statistics.h"

namespace tolva::detail {
namespace {

QXDemodSample demodAt(double x, double y) {
  QXDemodSample s{};
  s.x = x;
  s.y = y;
  return s;
}

// A demodulator sample whose atan2 phase is `phase`.
QXDemodSample demodWithPhase(double phase) { return demodAt(std::cos(phase), std::sin(phase)); }

TEST(PhaseUnwrapper, RemovesFullTurnsButNotHalfTurns) {
  PhaseUnwrapper unwrap;
  EXPECT_EQ(unwrap(3.0), 3.0);
  EXPECT_EQ(unwrap(-3.0), 3.2831853071795862);
  EXPECT_EQ(unwrap(3.0), 3.0);

  PhaseUnwrapper half;
  EXPECT_EQ(half(std::numbers::pi), std::numbers::pi);  // a step of exactly pi stays
  EXPECT_EQ(makePhaseUnwrapper(false)(-3.0), -3.0);
}

TEST(NodeStatistics, PlainValuesByDefault) {
  NodeStatistics stats;
  EXPECT_EQ(stats.value().index(), 0u);
  EXPECT_EQ(stats.size(), 0u);
  EXPECT_FALSE(stats.hasPhase());
  stats.addData(1.5);
  stats.addData(2L);
  stats.addData(4);
  EXPECT_EQ(stats.size(), 3u);
  EXPECT_THROW(stats.addData<QXDemodSample>(demodAt(1, 1)), std::bad_variant_access);
  EXPECT_EQ(stats.size(), 3u);
}

TEST(NodeStatistics, DemodSamplesWithUnwrappedPhase) {
  NodeStatistics stats;
  stats.init<DemodStatistics>(true);
  EXPECT_TRUE(stats.hasPhase());
  stats.addData(demodAt(std::nan(""), 1.0));
  EXPECT_EQ(stats.size(), 0u);
  stats.addData(demodAt(3.0, 4.0));
  auto const& demod = std::get<DemodStatistics>(stats.value());
  EXPECT_EQ(demod.r().mean(), 5.0);
  EXPECT_EQ(demod.atan().mean(), std::atan2(4.0, 3.0));

  stats.reset(true);
  stats.addData(demodWithPhase(3.0));
  stats.addData(demodWithPhase(-3.0));
  auto const& fresh = std::get<DemodStatistics>(stats.value());
  EXPECT_NEAR(fresh.atan().mean(), (3.0 + 3.2831853071795862) / 2, 1e-12);

  NodeStatistics plain;
  plain.init<DemodStatistics>(false);
  plain.addData(demodWithPhase(3.0));
  plain.addData(demodWithPhase(-3.0));
  EXPECT_NEAR(std::get<DemodStatistics>(plain.value()).atan().mean(), 0.0, 1e-12);
}

TEST(NodeStatistics, ImpedanceFlagsAndReset) {
  NodeStatistics stats;
  stats.init<ImpedanceStatistics>(true);
  QXImpedanceSample s{};
  s.realz = 1.0;
  s.imagz = 1.0;
  s.flags = 0x1;
  stats.addData(s);
  s.flags = 0x4;
  stats.addData(s);
  s.imagz = std::nan("");
  s.flags = 0x10;
  stats.addData(s);
  EXPECT_EQ(std::get<ImpedanceStatistics>(stats.value()).flags(), 0x5u);
  EXPECT_EQ(stats.size(), 2u);
  stats.reset(true);
  EXPECT_EQ(stats.value().index(), 4u);
  EXPECT_EQ(stats.size(), 0u);
  EXPECT_EQ(std::get<ImpedanceStatistics>(stats.value()).flags(), 0u);
}

TEST(NodeStatistics, AuxInCountsNaNChannels) {
  NodeStatistics stats;
  stats.init<AuxInStatistics>();
  EXPECT_FALSE(stats.hasPhase());
  stats.addData(QXAuxInSample{0, std::nan(""), 1.0});
  EXPECT_EQ(stats.size(), 1u);
}

}  // namespace
}  // namespace tolva::detail
