#include <cmath>

#include <gtest/gtest.h>

#include "support/failure_of.h"

#include "base/errors/exception.h"
#include "event_fixture.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/qx_node.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

using testing::failureOf;

TEST(QxNode, NamesAreLowerCasedAndGuardTheOrigin) {
  QxData<CoreDouble> node(true);
  EXPECT_NO_THROW(node.checkAppendOrigin(""));
  EXPECT_NO_THROW(node.checkAppendOrigin("/anything"));

  node.setName("/DEV1/Demods/0/Sample");
  EXPECT_EQ(node.getName(), "/dev1/demods/0/sample");
  EXPECT_NO_THROW(node.checkAppendOrigin("/dev1/DEMODS/0/sample"));
  EXPECT_EQ(failureOf([&] { node.checkAppendOrigin("/dev2/x"); }),
            "Attempting to append data from node `/dev2/x' to node '/dev1/demods/0/sample'.");
  EXPECT_EQ(failureOf([&] { node.checkAppendOrigin(""); }),
            "Attempting to append data to node '/dev1/demods/0/sample' from unspecified origin.");
  unsigned char const raw[] = "/DEV1/DEMODS/0/SAMPLE";
  EXPECT_NO_THROW(node.checkAppendOrigin(raw));
}

TEST(QxNode, PollFlagsSwitchHoleHandlingOnEveryChunk) {
  QxData<CoreDouble> node(true);
  node.resize(2);
  node.setPollFlags(static_cast<PollFlags>(FILL | THROW | DETECT));
  for (auto const& chunk : node) {
    EXPECT_TRUE(chunk->continuousTime.fillHoles);
    EXPECT_TRUE(chunk->continuousTime.detectHoles);
    EXPECT_TRUE(chunk->continuousTime.throwIfSampleLoss);
  }
  node.setPollFlags(ALIGN);
  EXPECT_EQ(node.getPollFlags(), ALIGN);
  for (auto const& chunk : node) {
    EXPECT_FALSE(chunk->continuousTime.fillHoles || chunk->continuousTime.detectHoles ||
                 chunk->continuousTime.throwIfSampleLoss);
  }
}

TEST(QxNode, FailureHelpers) {
  EXPECT_EQ(failureOf([] { throwExceptionIllegalIndex(12); }), "Illegal signal index 12.");
  EXPECT_EQ(failureOf([] { throwLastDataChunkNotFound(); }), "Accessing last data chunk on empty data.");
}

TEST(QxNodeNone, AnswersNeutrallyOrRefuses) {
  QxNodeNone none(false);
  none.setTimeBase(1e-9);
  none.setChunked(true);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(std::isnan(none.toDouble()));
  EXPECT_EQ(none.getLatestTimeStamp(), 0u);
  EXPECT_EQ(none.copyDataChunksNewerThan(0), nullptr);
  EXPECT_EQ(none.getLastChunkHeader()->flags, 0u);
  auto copy = none.copyEmpty();
  EXPECT_EQ(copy->getTimeBase(), 1e-9);
  EXPECT_TRUE(copy->isChunked());

  EXPECT_EQ(failureOf([&] { none.growBy(1); }), "qxNodeNone cannot grow.");
  EXPECT_EQ(failureOf([&] { none.removeChunk(5); }), "qxNodeNone does not contain data chunks.");
  EXPECT_EQ(failureOf([&] { none.clearSampleLostDetector(); }), "qxNodeNone does not contain a SampleLossDetector.");
  auto event = testing::makeEvent("/dev/x", QXVT_DOUBLE_DATA);
  EXPECT_EQ(failureOf([&] { none.appendData(*event); }), "Cannot assign data to QxNode.");
  EXPECT_EQ(failureOf([&] { none.push_back(1.0); }), "Illegal mixing of types.");
}

struct RecordingVisitor : PartialNodeVisitor {
  std::string seen;
  void visit(QxNodeNone const&) override { seen += "none;"; }
  void visit(QxData<CoreDouble> const&) override { seen += "double;"; }
};

TEST(CoreNodeVisitor, DispatchesOnTheConcreteType) {
  RecordingVisitor visitor;
  QxNodeNone{false}.accept(visitor);
  QxData<CoreDouble>{true}.accept(visitor);
  QxData<CoreInteger>{true}.accept(visitor);  // not overridden: passed over
  EXPECT_EQ(visitor.seen, "none;double;");
}

}  // namespace
}  // namespace tolva
