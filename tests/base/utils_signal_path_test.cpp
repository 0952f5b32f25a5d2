#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "base/errors/exception.h"
#include "base/utils/path_signal_pair.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PathSignalPair, ParsesWholeSignalStrings) {
  PathSignalPair const full("/dev1234/demods/0/sample.x.avg");
  EXPECT_EQ(full.path, "/dev1234/demods/0/sample");
  EXPECT_EQ(full.signalBase, "x");
  EXPECT_EQ(full.signalWithOperations, "x.avg");
  EXPECT_THAT(full.operations, ElementsAre("avg"));
  EXPECT_EQ(full.getPathSignal(), "/dev1234/demods/0/sample.x.avg");

  PathSignalPair const bare("/dev1234/demods/0/sample");
  EXPECT_EQ(bare.path, "/dev1234/demods/0/sample");
  EXPECT_EQ(bare.signalBase, "");
  EXPECT_THAT(bare.operations, IsEmpty());
  EXPECT_EQ(bare.getPathSignal(), bare.path);

  PathSignalPair const opOnly("/dev1234/demods/0/sample.avg");
  EXPECT_EQ(opOnly.signalBase, "");
  EXPECT_EQ(opOnly.signalWithOperations, "avg");
  EXPECT_THAT(opOnly.operations, ElementsAre("avg"));

  PathSignalPair const local("/local/result.avg");
  EXPECT_EQ(local.signalBase, "avg");
  EXPECT_THAT(local.operations, IsEmpty());

  PathSignalPair const doubled("/dev1/sample..x");
  EXPECT_EQ(doubled.signalBase, "x");
}

TEST(PathSignalPair, ParsesSignalOfGivenPath) {
  PathSignalPair const ops("/dev1/sample", "x.avg.fft");
  EXPECT_EQ(ops.path, "/dev1/sample");
  EXPECT_EQ(ops.signalBase, "x");
  EXPECT_THAT(ops.operations, ElementsAre("avg", "fft"));
  EXPECT_EQ(ops.signalWithOperations, "x.avg.fft");

  PathSignalPair const op("/dev1/sample", "avg");
  EXPECT_EQ(op.signalBase, "");
  EXPECT_THAT(op.operations, ElementsAre("avg"));

  PathSignalPair const local("/LOCAL/x", "avg");
  EXPECT_EQ(local.signalBase, "avg");
  EXPECT_THAT(local.operations, IsEmpty());
}

TEST(SignalPaths, IndexAtLevel) {
  EXPECT_EQ(extractIndexFromPathLevel("/dev1234/demods/3/sample", 2), 3u);
  try {
    extractIndexFromPathLevel("/dev1234/demods/3/sample", 1);
    ADD_FAILURE();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Invalid index string at level 1 in path /dev1234/demods/3/sample");
  }
  try {
    extractIndexFromPathLevel("/dev1234/demods/3/sample", 4);
    ADD_FAILURE();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Index not found at level 4 in path /dev1234/demods/3/sample");
  }
  EXPECT_THROW(extractIndexFromPathLevel("/a/99999999999999999999999", 1), boost::bad_lexical_cast);
}

TEST(SignalPaths, DeviceFeatureAndMathSource) {
  EXPECT_EQ(extractDeviceFromPath("/DEV1234/demods/0"), "dev1234");
  EXPECT_EQ(extractDeviceFromPath("/config/value"), "");
  EXPECT_EQ(extractDeviceFromPath("/devx/y"), "");
  EXPECT_EQ(extractDeviceFromPath("/a/dev5"), "dev5");
  EXPECT_EQ(extractFeatureFromSignalPath("/dev1234/demods/0/sample"), "demods");
  EXPECT_EQ(extractFeatureFromSignalPath("/dev1234"), "");
  EXPECT_EQ(extractFeatureFromSignalPath("/about/version"), "");
  EXPECT_EQ(extractMathSourceFromPath("/local/math/_dev1234_demods_0_sample:x"), "/dev1234/demods/0/sample.x");
  EXPECT_EQ(extractMathSourceFromPath("/LOCAL/MATH//_a"), "/a");
  EXPECT_EQ(extractMathSourceFromPath("/local/math/abc"), "");
  EXPECT_EQ(extractMathSourceFromPath("/dev1234/x"), "");
}

}  // namespace
}  // namespace tolva
