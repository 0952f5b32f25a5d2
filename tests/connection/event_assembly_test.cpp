/*
 * Checks how fillEvent turns queued stream values into QXEvent records: layout, splitting, size
 * limits and refusals. Tests queue values with add(), then call fill(), which assembles one event
 * from the front of the queue and erases as many values as fillEvent reports used. Event and queue
 * live in the fixture, so consecutive fills continue where the last one stopped, and the order of
 * calls within a test matters. The single-value overload of fillEvent, which takes no queue, is
 * covered near the end.
 */
#include <deque>

#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "connection/annotated_value.h"
#include "connection/fair_queue.h"
#include "connection/stream_value.h"
#include "protocol/capnp_event_assembler.h"

namespace tolva {
namespace {

using testing::AnnotatedValue;
using Queue = std::deque<detail::OwnedStreamValueWithCumulativeSize>;

class EventAssemblyTest : public ::testing::Test {
 protected:
  // Reused by successive fills, so what one fill wrote has to be checked before the next.
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();
  Queue queue;

  // The queue elements outlive the temporary passed in, so they must hold copies of their own.
  void add(AnnotatedValue&& value, std::size_t copies = 1) {
    for (std::size_t i = 0; i < copies; ++i) queue.emplace_back(value.reader(), 0);
  }
  // Fills one event the way the fair queue does and drops the values used up.
  std::size_t fill(QXAPIVersion_enum level = QX_API_VERSION_6, std::string const& path = "/dev1/x") {
    // The event's path comes from this argument, not from the values: tests queue "/dev1/c" or
    // "/x" and still fill under another path.
    auto const used = fillEvent(path, queue.begin(), queue.end(), *event, level);
    // Reached only if fillEvent returns. When it throws, the queue keeps its values, and a value
    // sent only in part counts as unused and stays at the front.
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(used));
    return used;
  }
  // If nothing is thrown, the values are consumed as in fill() and the result is "no failure",
  // which matches none of the expected texts.
  std::string failure(QXAPIVersion_enum level = QX_API_VERSION_6, std::string const& path = "/dev1/x") {
    try {
      fill(level, path);
    } catch (std::exception const& e) {
      return e.what();
    }
    return "no failure";
  }
};

TEST_F(EventAssemblyTest, ScalarsTakeTheLayoutOfTheApiLevel) {
  for (double v : {1.0, 2.0, 3.0}) add(AnnotatedValue("/dev1/x", 100 + static_cast<int>(v), testing::doubleOf(v)));
  // fill() erases what it uses, so the second API level needs its own copy of the same three
  // values.
  Queue kept;
  for (auto const& v : queue) kept.emplace_back(v.value(), 0);

  EXPECT_EQ(fill(QX_API_VERSION_6), 3u);
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  EXPECT_EQ(event->count, 3u);
  EXPECT_EQ(std::string(event->path), "/DEV1/X");
  EXPECT_EQ(event->value.doubleDataTS[2].timestamp, 103u);
  EXPECT_EQ(event->value.doubleDataTS[2].value, 3.0);

  queue = std::move(kept);
  EXPECT_EQ(fill(QX_API_VERSION_1), 3u);
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA);
  EXPECT_EQ(event->count, 3u);
  EXPECT_EQ(event->value.doubleData[1], 2.0);
}

TEST_F(EventAssemblyTest, AnEventHoldsOneMemberAndAsManyRecordsAsFit) {
  // The change from integer to double ends the first event after two records; the double waits for
  // the next fill.
  add(AnnotatedValue("/dev1/x", 1, testing::int64Of(4)), 2);
  add(AnnotatedValue("/dev1/x", 1, testing::doubleOf(5)));
  EXPECT_EQ(fill(), 2u);
  EXPECT_EQ(event->valueType, QXVT_INTEGER_DATA_TS);
  EXPECT_EQ(event->count, 2u);
  EXPECT_EQ(fill(), 1u);
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);

  // 300000 records split into 262144 and 37856. At 16 bytes a record, 262144 of them make exactly
  // 4194304 bytes.
  add(AnnotatedValue("/dev1/x", 1, testing::doubleOf(1)), 300000);
  EXPECT_EQ(fill(), 262144u);
  EXPECT_EQ(event->count, 262144u);
  EXPECT_EQ(fill(), 37856u);
  EXPECT_EQ(event->count, 37856u);
  EXPECT_TRUE(queue.empty());
}

TEST_F(EventAssemblyTest, ALongSampleListSpansEvents) {
  add(AnnotatedValue("/dev1/c", 1, [](tolva_capnp::Value::Builder v) {
    auto list = v.initVectorCntSamples(300000);
    // Marks the last sample. It must surface in the second event at index 299999 - 262144 = 37855.
    list[299999].setCounter(-7);
  }));
  // Zero values used although the event is full: the one queued value is unfinished, and its
  // offset records the 262144 samples already sent. The next fill resumes there and returns 1.
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(event->valueType, QXVT_CNT_SAMPLE);
  EXPECT_EQ(event->count, 262144u);
  EXPECT_EQ(queue.front().offset().get(), 262144u);
  EXPECT_EQ(fill(), 1u);
  EXPECT_EQ(event->count, 37856u);
  EXPECT_EQ(event->value.cntSample[37855].counter, -7);
}

TEST_F(EventAssemblyTest, VectorsGoOutInBlocks) {
  add(AnnotatedValue("/dev1/v", 9, [](tolva_capnp::Value::Builder v) {
    auto vector = v.initVectorData();
    vector.setValueType(QXVT_VECTOR_DATA);
    vector.setVectorElementType(QX_VECTOR_ELEMENT_TYPE_DOUBLE);
    vector.setExtraHeaderInfo(5);
    // 10000000 bytes are 1250000 doubles of 8 bytes, too many for one event. The marked last byte
    // shows that the tail arrives.
    auto data = vector.initData(10000000);
    data[10000000 - 1] = 0xAB;
  }));
  struct Block {
    std::uint32_t number;
    std::uint64_t offset;
    std::uint32_t elements;
    // What fill() returns: 0 while blocks remain, 1 with the block that completes the vector.
    std::size_t used;
  };
  // Offsets count elements, not bytes: 2 * 524251 = 1048502, which leaves 1250000 - 1048502 =
  // 201498 for the last block.
  for (auto const& b : {Block{0, 0, 524251, 0}, Block{1, 524251, 524251, 0}, Block{2, 1048502, 201498, 1}}) {
    EXPECT_EQ(fill(), b.used);
    auto const& frame = *event->value.vectorData;
    EXPECT_EQ(event->valueType, QXVT_VECTOR_DATA);
    EXPECT_EQ(event->count, 1u);
    EXPECT_EQ(frame.blockNumber, b.number);
    EXPECT_EQ(frame.blockOffset, b.offset);
    EXPECT_EQ(frame.blockElements, b.elements);
    EXPECT_EQ(frame.totalElements, 1250000u);
    EXPECT_EQ(frame.extraHeaderInfo, 5u);
    EXPECT_EQ(frame.timestamp, 9u);
  }
  // The event still holds the last block, whose 201498 elements take 1611984 bytes.
  EXPECT_EQ(event->value.vectorData->data[1611984 - 1], 0xAB);
}

TEST_F(EventAssemblyTest, TextsErrorsAndPathsAreChecked) {
  // The longest text accepted with a timestamp; one byte more is refused below.
  add(AnnotatedValue("/dev1/s", 3, testing::textOf(std::string(4194287, 'a'))));
  EXPECT_EQ(fill(QX_API_VERSION_6), 1u);
  EXPECT_EQ(event->valueType, QXVT_BYTE_ARRAY_TS);
  EXPECT_EQ(event->value.byteArrayTS->length, 4194287u);

  add(AnnotatedValue("/dev1/s", 3, testing::textOf(std::string(4194288, 'a'))));
  EXPECT_NE(failure(QX_API_VERSION_6).find("Received a message containing 4194288 bytes of data. Currently reception "
                                           "of messages longer than 4194304 bytes is not supported."),
            std::string::npos);
  // Takes the very text just refused, which the failure left in the queue.
  EXPECT_EQ(fill(QX_API_VERSION_5), 1u);  // the older layout has four bytes more room
  EXPECT_EQ(event->valueType, QXVT_BYTE_ARRAY);

  add(AnnotatedValue("/dev1/e", 8, [](tolva_capnp::Value::Builder v) {
    auto error = v.initStreamingError();
    error.setCode(0x8021);
    // Twenty characters, of which the event keeps the first 15. No kind is set, so it is reported
    // as unknown.
    error.setCategory("abcdefghijklmnopqrst");
    error.setMessage("samples lost");
  }));
  EXPECT_EQ(fill(QX_API_VERSION_6, "/dev1/e"), 1u);
  EXPECT_EQ(event->valueType, QXVT_ERROR);
  // Errors go out under a common path; the path of the failing node moves into the error record.
  EXPECT_EQ(std::string(event->path), "/ERRORS");
  auto const& error = *event->value.error;
  EXPECT_EQ(std::string(error.path), "/DEV1/E");
  EXPECT_EQ(std::string(error.category), "abcdefghijklmno");
  EXPECT_EQ(error.code, 0x8021u);
  EXPECT_EQ(error.kind, static_cast<std::uint32_t>(QX_ERROR_KIND_UNKNOWN));
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(error.message.bytes), error.message.length), "samples lost");

  add(AnnotatedValue("/x", 1, testing::doubleOf(1)));
  // 255 characters with the slash, exactly the maximum. One more fails, and the message quotes
  // only the first 50 characters, in upper case.
  std::string const longest = "/" + std::string(254, 'p');
  EXPECT_EQ(fill(QX_API_VERSION_6, longest), 1u);
  add(AnnotatedValue("/x", 1, testing::doubleOf(1)));
  EXPECT_NE(failure(QX_API_VERSION_6, longest + "p").find("The node path '/" + std::string(49, 'P') +
                                                          "...' is too long (256 bytes, max allowed is 255 bytes)"),
            std::string::npos);
  EXPECT_EQ(queue.size(), 1u);  // a failure consumes nothing
}

TEST_F(EventAssemblyTest, AValueWithoutMemberIsTheIntegerZeroInAStream) {
  AnnotatedValue empty("/dev1/x", 4, nullptr);
  add(AnnotatedValue("/dev1/x", 4, nullptr));
  EXPECT_EQ(fill(), 1u);
  EXPECT_EQ(event->valueType, QXVT_INTEGER_DATA_TS);
  EXPECT_EQ(event->value.integerDataTS[0].value, 0);

  // A value without a member is accepted from a queue but refused as a single response. failure()
  // cannot serve here, since it goes through the queue.
  StreamValueView single(empty);
  try {
    fillEvent(single, *event, QX_API_VERSION_6);
    FAIL() << "an empty response was accepted";
  } catch (ApiInternalException const& e) {
    EXPECT_NE(std::string(e.what()).find("Received non-conformant response from server."), std::string::npos);
  }
}

TEST_F(EventAssemblyTest, UndeliverableMembersAreRefused) {
  struct Case {
    AnnotatedValue::Fill fill;
    // A part of the message the refusal must contain.
    std::string text;
  };
  for (auto const& c :
       {Case{[](tolva_capnp::Value::Builder v) { v.initNone(); }, "Unable to parse unsupported type Void."},
        Case{[](tolva_capnp::Value::Builder v) { v.initLargeVectorData(); },
             "Download of large vectors is not currently supported."},
        Case{[](tolva_capnp::Value::Builder v) { v.initVectorData().setVectorElementType(9); },
             "Received vector data with type indentifier '9', which is not a valid identifier (expected a value in "
             "the range 0-8)."}}) {
    // A refused value stays at the front, so without this the next case would meet the previous
    // one's value again.
    queue.clear();
    add(AnnotatedValue("/dev1/x", 1, c.fill));
    EXPECT_NE(failure().find(c.text), std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace tolva
