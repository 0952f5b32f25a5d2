// Calibration ranges with their reference lists, and the module's message list.

#include <gtest/gtest.h>

#include <vector>

#include "modules/impedance/calib_range.h"

namespace tolva::detail {
namespace {

using Refs = std::vector<std::uint64_t>;

TEST(CalibRange, StepsAreMeasuredUnlessReferencedAndLoadsInTheirStep) {
  CalibRange range(3.0f, 0.01f);
  EXPECT_EQ(range.inputRange, 0.01f);
  EXPECT_TRUE(range.isStepCalibrated4T(0));
  EXPECT_TRUE(range.isStepCalibrated4T(2));
  EXPECT_FALSE(range.isStepCalibrated4T(3));  // load step 2
  range.setLoadStep4T(3);
  EXPECT_TRUE(range.isStepCalibrated4T(3));
  EXPECT_FALSE(range.isStepCalibrated4T(2));
  range.setLoadRef4T(2, 15, 14);
  EXPECT_EQ(range.loadRefs4T, (Refs{2, 15, 14}));
  EXPECT_FALSE(range.isStepCalibrated4T(3));
  EXPECT_EQ(range.reference4T(5), (Refs{2, 15, 14}));
  range.setShortRef4T(7);
  EXPECT_FALSE(range.isStepCalibrated4T(0));
  EXPECT_TRUE(range.isStepCalibrated2T(0));

  range.setShortRef2T(1);
  range.setLoadRef2T(4);
  range.transfer4Tto2T();  // overwrites what the 2-terminal lists held
  EXPECT_EQ(range.shortRefs2T, (Refs{7}));
  EXPECT_EQ(range.reference2T(2), (Refs{2, 15, 14}));
  EXPECT_EQ(range.loadStep2T, 3u);
  EXPECT_TRUE(range.reference2T(1).empty());
}

TEST(CalibRange, TheInputRangeIsComputedInDoubleAndStoredAsFloat) {
  CalibRange small(1.0f, 1e-5f, 1000, 10);
  EXPECT_EQ(small.inputRange, static_cast<float>(10.0 * (1000.0 * static_cast<double>(1e-5f))));
  EXPECT_NE(small.inputRange, 0.1f);
  EXPECT_EQ(CalibRange(1.0f, 0.01f, 100, 1).inputRange, 1.0f);
}

TEST(Messages, RenderOneTextALineWithTheProgressLast) {
  Messages messages;
  EXPECT_EQ(messages.getStr(false), "");
  EXPECT_EQ(messages.getStr(true), "Progress: -100%");
  messages.add(0.0);
  EXPECT_EQ(messages.getStr(true), "Progress: 0%");
  messages.add(ImpMessageType::Info, "T");
  messages.add(ImpMessageType::Error, "two\nlines");
  messages.add(0.25);
  EXPECT_EQ(messages.getStr(true), "T\ntwo\nlines\nProgress: 25%");
  EXPECT_EQ(messages.getStr(false), "T\ntwo\nlines");
  messages.add(0.996);
  EXPECT_EQ(messages.getStr(true), "T\ntwo\nlines\nProgress: 100%");
  messages.clear();
  EXPECT_EQ(messages.getStr(false), "");
  EXPECT_EQ(messages.progress, 0.996);
}

}  // namespace
}  // namespace tolva::detail
