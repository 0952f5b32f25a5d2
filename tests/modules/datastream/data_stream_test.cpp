/*
 * Pushes owned integers through sources, stages and sinks, and checks what arrives, in which
 * order, and when links and attachments let go. Sinks and markers write to a log that the test
 * owns, so one comparison covers both deliveries and destructions. Each test with a log declares
 * it first, because destructors still write to it while the other locals are torn down.
 */
#include "modules/datastream/data_stream.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva::data_stream {
namespace {

using Log = std::vector<std::string>;

// A sink that records what it gets and when it goes.
struct RecordingSink {
  RecordingSink(Log& log, std::string name) : log(&log), name(std::move(name)) {}
  // Clears the source's log pointer, so the shells left behind by moves into a connection stay
  // silent and a sink logs its destruction once. A moved-from sink must not be called, since the
  // call operator uses the pointer unchecked.
  RecordingSink(RecordingSink&& other) noexcept : log(other.log), name(std::move(other.name)) { other.log = nullptr; }
  ~RecordingSink() {
    if (log) log->push_back(name + " destroyed");
  }
  void operator()(std::unique_ptr<int> value) const { log->push_back(name + " " + std::to_string(*value)); }
  Log* log;
  std::string name;
};

// A stage: doubles each value into its own output.
struct Doubler {
  void operator()(std::unique_ptr<int> value) const { output->push(std::make_unique<int>(*value * 2)); }
  // Held on the heap so that the definition keeps its address when the stage is moved into a
  // connection.
  std::unique_ptr<SourceDefinition<std::unique_ptr<int>>> output =
      std::make_unique<SourceDefinition<std::unique_ptr<int>>>();
};

// Puts a doubling stage below upstream and returns the stage's output, which carries the link that
// feeds it.
Source<std::unique_ptr<int>> doubled(Source<std::unique_ptr<int>> upstream) {
  Doubler stage;
  // Taken before the move below, which leaves stage.output null.
  auto output = stage.output->source();
  auto link = upstream.connect(std::move(stage));
  // Without this the scoped link would end on return and cut the stage off from upstream.
  output.attach(std::make_shared<ScopedConnection>(std::move(link)));
  return output;
}

struct Marker {
  Marker(Log& log, std::string name) : log(log), name(std::move(name)) {}
  ~Marker() { log.push_back(name); }
  Log& log;
  std::string name;
};

TEST(DataStream, PushesReachTheConnectedSinkAndStopWithItsConnection) {
  Log log;
  SourceDefinition<std::unique_ptr<int>> producer;
  producer.push(std::make_unique<int>(0));  // nothing connected: dropped
  {
    auto connection = producer.source().connect(RecordingSink(log, "a"));
    producer.push(std::make_unique<int>(1));
    EXPECT_TRUE(producer.hasConnection());
  }
  // The sink went with its scoped connection, not with the definition.
  EXPECT_EQ(log, (Log{"a 1", "a destroyed"}));
  producer.push(std::make_unique<int>(2));
  EXPECT_EQ(log.size(), 2u);
}

TEST(DataStream, ASecondConnectionReplacesTheFirstAtOnce) {
  Log log;
  SourceDefinition<std::unique_ptr<int>> producer;
  auto first = producer.source().connect(RecordingSink(log, "a"));
  auto marker = std::make_shared<Marker>(log, "first attachment released");
  first.attachments().attach(marker);
  // Leaves the attachment as sole owner, so the log entry marks the moment the connection releases
  // it.
  marker.reset();
  auto second = producer.source().connect(RecordingSink(log, "b"));
  EXPECT_EQ(log, (Log{"a destroyed"}));
  EXPECT_TRUE(first.expired());
  producer.push(std::make_unique<int>(3));
  { auto gone = std::move(first); }  // finds nothing to disconnect, still releases its attachments
  producer.push(std::make_unique<int>(4));
  EXPECT_EQ(log, (Log{"a destroyed", "b 3", "first attachment released", "b 4"}));
}

TEST(DataStream, AThrowingSinkPassesItsExceptionAndStaysConnected) {
  SourceDefinition<std::unique_ptr<int>> producer;
  int calls = 0;
  auto connection = producer.source().connect([&calls](std::unique_ptr<int> value) {
    // Counted before the throw, so the failed call is included in the expected 2.
    ++calls;
    if (*value == 1) throw std::runtime_error("sink failed");
  });
  EXPECT_THROW(producer.push(std::make_unique<int>(1)), std::runtime_error);
  producer.push(std::make_unique<int>(2));
  EXPECT_EQ(calls, 2);
}

TEST(DataStream, AttachmentsAreReleasedInReverseOrder) {
  Log log;
  {
    AttachmentsContainer attachments;
    attachments.attach(std::make_shared<Marker>(log, "first"));
    attachments.attach(std::make_shared<Marker>(log, "second"));
    attachments.attach(std::make_shared<Marker>(log, "third"));
    // The order of attachment survives the move: moved, destroyed first at the end of the block,
    // releases all three.
    AttachmentsContainer moved = std::move(attachments);
    EXPECT_TRUE(attachments.empty());  // NOLINT(bugprone-use-after-move): a moved-from container is empty
    EXPECT_EQ(moved.size(), 3u);
  }
  EXPECT_EQ(log, (Log{"third", "second", "first"}));
}

TEST(DataStream, StagesChainAndTheLastLinkHoldsTheChain) {
  Log log;
  SourceDefinition<std::unique_ptr<int>> producer;
  // Each stage doubles once, so 5 becomes 10 and then 20 at the sink.
  auto last = doubled(doubled(producer.source())).connect(RecordingSink(log, "end"));
  producer.push(std::make_unique<int>(5));
  EXPECT_EQ(log, (Log{"end 20"}));
  { auto gone = std::move(last); }
  EXPECT_EQ(log, (Log{"end 20", "end destroyed"}));
  producer.push(std::make_unique<int>(6));  // the head link was disconnected with the chain
  EXPECT_EQ(log.size(), 2u);
}

TEST(DataStream, DestroyingTheProducerDestroysEveryStageBelow) {
  Log log;
  auto producer = std::make_unique<SourceDefinition<std::unique_ptr<int>>>();
  auto last = doubled(producer->source()).connect(RecordingSink(log, "end"));
  // The log is compared while last is still in scope, so the entry stems from the producer's end
  // and not from the connection's.
  producer.reset();
  EXPECT_EQ(log, (Log{"end destroyed"}));
}

TEST(DataStream, MoveAssigningAnEmptyConnectionReleasesAttachmentsButKeepsTheOwnLink) {
  Log log;
  SourceDefinition<std::unique_ptr<int>> upper;
  SourceDefinition<std::unique_ptr<int>> lower;
  auto held = std::make_shared<ScopedConnection>(upper.source().connect(RecordingSink(log, "upper")));
  auto live = lower.source().connect(RecordingSink(log, "lower"));
  live.attachments().attach(held);
  held.reset();
  // Drops live's attachments, and with them the last owner of the upper connection, while the sink
  // on lower stays connected, as the next push shows.
  live = ScopedConnection();
  EXPECT_EQ(log, (Log{"upper destroyed"}));
  lower.push(std::make_unique<int>(7));
  EXPECT_EQ(log, (Log{"upper destroyed", "lower 7"}));
}

TEST(DataStream, ConnectToMergesSeveralSources) {
  Log log;
  SourceDefinition<std::unique_ptr<int>> a;
  SourceDefinition<std::unique_ptr<int>> b;
  SourceDefinition<std::unique_ptr<int>> merged;
  auto end = merged.source().connect(RecordingSink(log, "merged"));
  // A second sink would replace the first on one source, so merging works the other way round:
  // merged is the target of both links and passes values to its single sink. Both links are kept
  // in variables because they are scoped.
  auto linkA = merged.connectTo(a.source());
  auto linkB = merged.connectTo(b.source());
  a.push(std::make_unique<int>(1));
  b.push(std::make_unique<int>(2));
  EXPECT_EQ(log, (Log{"merged 1", "merged 2"}));
}

}  // namespace
}  // namespace tolva::data_stream
