// Scalars held compact by the fair queue fill the events their copies would
// fill, and count against the cap for what they occupy.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "connection/fair_queue.h"
#include "connection/fake_loop_executor.h"
#include "connection/heap_count.h"
#include "nodes/event/event_access.h"

namespace tolva {
namespace {

constexpr char const* kPath = "/dev1/demods/0/sample";

// The struct sizes of a streamed scalar, and fields a newer peer could add:
// any of them makes the value go as a copy.
struct Shape {
  // The defaults are a plain scalar: pointers to metadata and value, one word for the time stamp
  // and a pointer for the path, then a value of number, union tag and a pointer that numbers leave
  // null.
  std::uint16_t annotatedPointers = 2;
  std::uint16_t metadataWords = 1;
  std::uint16_t metadataPointers = 1;
  std::uint16_t valueWords = 2;
  std::uint16_t valuePointers = 1;
  // A byte set behind the union's tag in the value's second word.
  bool padding = false;
  // A text left in the value's pointer.
  bool valuePointer = false;
};

// Values of one path, each in a message of its own.
class Stream {
 public:
  using Reader = tolva_capnp::AnnotatedValue::Reader;

  void scalar(std::uint64_t timestamp, std::function<void(tolva_capnp::Value::Builder)> const& set,
              Shape const& shape = {}) {
    auto& message = next();
    // The structs are laid out by hand first, as the typed builder would give them the sizes of
    // the schema. The typed calls below then use get and not init, because init would replace
    // these structs by new ones of the usual size.
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, shape.annotatedPointers);
    auto metadata = root.getPointerSection()[0].initAsAnyStruct(shape.metadataWords, shape.metadataPointers);
    auto value = root.getPointerSection()[1].initAsAnyStruct(shape.valueWords, shape.valuePointers);
    auto typed = root.as<tolva_capnp::AnnotatedValue>();
    typed.getMetadata().setPath(kPath);
    typed.getMetadata().setTimestamp(timestamp);
    set(typed.getValue());
    // Each extra lands in the first place beyond the usual size, such as byte 16, the start of the
    // value's third word. It is not zero or null, so it holds something that a compact form would
    // lose.
    if (shape.annotatedPointers > 2) root.getPointerSection()[2].setAs<capnp::Text>("extra");
    if (shape.metadataWords > 1) metadata.getDataSection()[8] = 1;
    if (shape.metadataPointers > 1) metadata.getPointerSection()[1].setAs<capnp::Text>("extra");
    if (shape.valueWords > 2) value.getDataSection()[16] = 1;
    // Byte 12 lies within the value's second word, bytes 8 to 15, so the struct keeps its usual
    // size and only the content tells it apart.
    if (shape.padding) value.getDataSection()[12] = 1;
    if (shape.valuePointer) value.getPointerSection()[0].setAs<capnp::Text>("left over");
  }
  void number(std::uint64_t timestamp, double v, Shape const& shape = {}) {
    scalar(timestamp, [v](auto b) { b.setDouble(v); }, shape);
  }
  void integer(std::uint64_t timestamp, std::int64_t v, Shape const& shape = {}) {
    scalar(timestamp, [v](auto b) { b.setInt64(v); }, shape);
  }
  void text(std::uint64_t timestamp, char const* text) {
    auto root = next().initRoot<tolva_capnp::AnnotatedValue>();
    root.initMetadata().setPath(kPath);
    root.getMetadata().setTimestamp(timestamp);
    root.initValue().setString(text);
  }
  void counterSamples(std::uint64_t timestamp, unsigned n) {
    auto root = next().initRoot<tolva_capnp::AnnotatedValue>();
    root.initMetadata().setPath(kPath);
    root.getMetadata().setTimestamp(timestamp);
    auto list = root.initValue().initVectorCntSamples(n);
    for (unsigned i = 0; i < n; ++i) list[i].setCounter(static_cast<std::int32_t>(i));
  }

  // The readers point into the messages held here, so the Stream has to outlive them.
  std::vector<Reader> readers() {
    std::vector<Reader> all;
    for (auto& message : messages_) all.push_back(message->getRoot<tolva_capnp::AnnotatedValue>().asReader());
    return all;
  }

 private:
  capnp::MallocMessageBuilder& next() { return *messages_.emplace_back(std::make_unique<capnp::MallocMessageBuilder>(16)); }

  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages_;
};

// Events as their bytes: value type, count, path and the whole data area.
using Events = std::vector<std::vector<unsigned char>>;

// Goes field by field, which leaves out padding between members, and lets -0.0 and NaN be compared
// by their bits. The data area goes in whole, so bytes left behind the last sample by an earlier
// fill of the same event count as well.
std::vector<unsigned char> bytesOf(QXEvent const& event) {
  std::vector<unsigned char> bytes(sizeof(event.valueType) + sizeof(event.count) + sizeof(event.path) +
                                   sizeof(event.data));
  auto* out = bytes.data();
  for (auto const& [field, size] : {std::pair<void const*, std::size_t>{&event.valueType, sizeof(event.valueType)},
                                    {&event.count, sizeof(event.count)},
                                    {event.path, sizeof(event.path)},
                                    {event.data, sizeof(event.data)}}) {
    std::memcpy(out, field, size);
    out += size;
  }
  return bytes;
}

// The events of the values held as copies, as the queue filled them before
// it held scalars compact.
Events eventsOfCopies(std::vector<Stream::Reader> const& values, QXAPIVersion_enum level) {
  std::deque<detail::OwnedStreamValueWithCumulativeSize> copies;
  for (auto const& value : values) copies.emplace_back(value, 0);
  auto event = std::make_unique<QXEvent>();
  Events events;
  std::string const path(kPath);
  while (!copies.empty()) {
    // The result is how many copies went into the event; these are dropped and the rest starts the
    // next event. At least one has to be used, or the loop would not end.
    auto const used = fillEvent(path, copies.begin(), copies.end(), *event, level);
    copies.erase(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(used));
    events.push_back(bytesOf(*event));
  }
  return events;
}

// How the values leave the queue: polled from it; taken for another thread
// and filled from there; one event filled from what was taken and the rest
// given back; a few values taken and given back unfilled first.
enum class Way { polled, taken, takenThenRestored, fewRestored };

class QueuedScalars : public ::testing::TestWithParam<QXAPIVersion_enum> {
 protected:
  testing::FakeLoop loop;

  struct Outcome {
    Events events;
    std::size_t compact = 0;
  };

  Outcome throughQueue(std::vector<Stream::Reader> const& values, Way way) {
    // The cap of 1 GiB is above what the cases hold, so that no value is dropped.
    FairQueue queue(loop.clock, std::make_unique<CapnpApiDeserializer>(GetParam()), std::uint64_t{1} << 30,
                    ReportStreamingError::yes);
    for (auto const& value : values) queue.push(value);
    Outcome outcome;
    outcome.compact = queue.getQueue(kPath).values().compactSize();
    auto event = std::make_unique<QXEvent>();
    TakenStreamValues taken;
    if (way == Way::taken) {
      // The limit is above the queue's cap, so one take has to hand over everything.
      EXPECT_TRUE(queue.take(taken, std::uint64_t{1} << 40));
      while (taken.fill(*event)) outcome.events.push_back(bytesOf(*event));
      return outcome;
    }
    if (way == Way::takenThenRestored) {
      EXPECT_TRUE(queue.take(taken, std::uint64_t{1} << 40));
      EXPECT_TRUE(taken.fill(*event));
      outcome.events.push_back(bytesOf(*event));
      queue.restore(taken);
    } else if (way == Way::fewRestored) {
      EXPECT_TRUE(queue.take(taken, 40));
      // Later values may still be in the queue, so these have to go back in front of them for the
      // order to hold.
      queue.restore(taken);
    }
    while (queue.tryPopulate(*event).unwrap()) outcome.events.push_back(bytesOf(*event));
    EXPECT_TRUE(queue.getQueue(kPath).empty());
    return outcome;
  }
};

// The index of the first event that differs, or of the first missing one; -1
// when both are the same.
std::ptrdiff_t firstDifference(Events const& got, Events const& expected) {
  // Runs to the longer list, so a missing event counts: 3 events that equal the first 3 of 5 give
  // 3.
  for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
    if (i >= got.size() || i >= expected.size() || got[i] != expected[i]) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

struct Case {
  char const* name;
  std::function<void(Stream&)> make;
  // How many of the values are held compact.
  std::size_t compact;
};

// A NaN equals nothing, itself included, so only a comparison of bits shows that it came through
// unchanged.
double nanWithPayload() { return std::bit_cast<double>(std::uint64_t{0x7ff4000000000123}); }

std::vector<Case> const& cases() {
  static std::vector<Case> const all{
      {"doubles",
       [](Stream& s) {
         std::uint64_t t = 10;
         for (double v : {1.5, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          nanWithPayload(), std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::max()}) {
           s.number(t++, v);
         }
       },
       7},
      {"integers",
       [](Stream& s) {
         std::uint64_t t = 10;
         // The largest int64 has no exact double, so a detour through double would show here.
         for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                std::int64_t{0}, std::int64_t{-1}}) {
           s.integer(t++, v);
         }
       },
       4},
      {"doubles and integers in turns",
       [](Stream& s) {
         // The type changes after the second, fourth, fifth and sixth value, so runs of two and of
         // one both occur.
         s.number(1, 1);
         s.number(2, 2);
         s.integer(3, 3);
         s.integer(4, 4);
         s.number(5, 5);
         s.integer(6, 6);
         s.number(0, 7);  // time stamps are not checked on the way out
       },
       7},
      {"a copy amid scalars of its member shares their event",
       [](Stream& s) {
         s.number(1, 1);
         s.number(2, 2, Shape{.metadataWords = 2});
         s.number(3, 3);
       },
       2},
      {"every field this side does not know takes a copy",
       [](Stream& s) {
         std::uint64_t t = 1;
         // Each of the 6 shapes adds one plain double, held compact, and then a double and an
         // integer that are copied: 18 values, 6 of them compact.
         for (Shape const& shape : {Shape{.annotatedPointers = 3}, Shape{.metadataWords = 2},
                                    Shape{.metadataPointers = 2}, Shape{.valueWords = 3}, Shape{.padding = true},
                                    Shape{.valuePointer = true}}) {
           s.number(t, static_cast<double>(t));
           ++t;
           s.number(t, static_cast<double>(t), shape);
           ++t;
           s.integer(t, static_cast<std::int64_t>(t), shape);
           ++t;
         }
       },
       6},
      {"texts and lists end the events of scalars",
       [](Stream& s) {
         s.number(1, 1);
         s.text(2, "alone");
         s.number(3, 3);
         s.counterSamples(4, 3);
         s.integer(5, 5);
         s.integer(6, 6);
       },
       4},
      {"more than an event holds",
       [](Stream& s) {
         constexpr std::size_t n = eventCapacity<QXDoubleDataTS>() + 10;
         for (std::size_t i = 0; i < n; ++i) {
           // Puts copies on both sides of the event's limit. With a capacity of 100 there would be
           // 110 doubles, those at 98, 99 and 100 being copies; 107 compact doubles and the
           // closing integer make 108.
           bool const copy = i + 2 >= eventCapacity<QXDoubleDataTS>() && i <= eventCapacity<QXDoubleDataTS>();
           s.number(i, static_cast<double>(i), copy ? Shape{.valuePointer = true} : Shape{});
         }
         s.integer(n, 1);
       },
       eventCapacity<QXDoubleDataTS>() + 10 - 3 + 1},
  };
  return all;
}

// The expected events come from fillEvent on plain copies at the same API level, so the test fixes
// no content itself: it asks that compact storage makes no difference on any of the four ways out.
TEST_P(QueuedScalars, FillTheEventsOfTheirCopies) {
  for (auto const& c : cases()) {
    SCOPED_TRACE(c.name);
    Stream stream;
    c.make(stream);
    auto const values = stream.readers();
    auto const expected = eventsOfCopies(values, GetParam());
    for (Way way : {Way::polled, Way::taken, Way::takenThenRestored, Way::fewRestored}) {
      SCOPED_TRACE(static_cast<int>(way));
      auto const outcome = throughQueue(values, way);
      EXPECT_EQ(outcome.compact, c.compact);
      EXPECT_EQ(firstDifference(outcome.events, expected), -1)
          << outcome.events.size() << " events, " << expected.size() << " expected";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ApiLevels, QueuedScalars, ::testing::Values(QX_API_VERSION_6, QX_API_VERSION_1));

// One double whose time stamp and number change between pushes.
class Sample {
 public:
  explicit Sample(std::string const& path) {
    auto root = message_.initRoot<tolva_capnp::AnnotatedValue>();
    root.initMetadata().setPath(path);
    root.initValue().setDouble(0);
  }
  // One message serves every push: the numbers are overwritten in place and the reader returned is
  // one of that same message. An earlier reader therefore shows the latest values, and a queue has
  // to take what it needs during push.
  tolva_capnp::AnnotatedValue::Reader at(std::uint64_t timestamp) {
    auto root = message_.getRoot<tolva_capnp::AnnotatedValue>();
    root.getMetadata().setTimestamp(timestamp);
    root.getValue().setDouble(static_cast<double>(timestamp));
    return root.asReader();
  }

 private:
  capnp::MallocMessageBuilder message_{64};
};

TEST(QueuedScalarsCap, CountsWhatTheScalarsOccupyAndKeepsTheNewest) {
  constexpr std::uint64_t cap = std::uint64_t{64} << 10;
  constexpr std::uint64_t samples = 100'000;
  Sample sample(kPath);
  // Made after the sample and before the queue, so the queue's memory is counted and the message
  // is not.
  testing::HeapCount heap;
  FairQueue::PathQueue queue(kPath, cap);
  std::int64_t mostOnHeap = 0;
  std::uint64_t mostHeld = 0;
  for (std::uint64_t t = 1; t <= samples; ++t) {
    queue.push(sample.at(t));
    mostOnHeap = std::max(mostOnHeap, heap.liveBytes());
    mostHeld = std::max(mostHeld, queue.heldBytes());
    // A third leaves at 30,000, 60,000 and 90,000, so the queue also has to stay within the cap
    // after space was given back. The 10,000 pushes after the last of these are more than the
    // 4,096 scalars of 16 bytes that the cap could hold, so the queue ends up dropping again.
    if (t % 30'000 == 0) queue.consume(queue.size() / 3);
  }
  EXPECT_LE(mostOnHeap, static_cast<std::int64_t>(cap));
  EXPECT_LE(mostHeld, cap);
  EXPECT_LE(heap.liveBytes(), static_cast<std::int64_t>(queue.heldBytes()));
  EXPECT_TRUE(queue.lossPending());
  EXPECT_EQ(queue.values().compactSize(), queue.size());
  // Two words a sample: many more than copies in their slots would be.
  EXPECT_GE(queue.size(), cap / 4 / sizeof(detail::CompactScalar));
  // What is left has to be the newest run without gaps: with 4,000 values left it would start at
  // 100,000 - 4,000 + 1 = 96,001. The visit goes from the oldest on, and the count it ends with
  // shows that it reached the last value pushed.
  std::uint64_t expected = samples - queue.size() + 1;
  queue.values().visitFront([&](detail::QueuedValueView const& value) {
    EXPECT_EQ(value.timestamp(), expected);
    EXPECT_EQ(std::bit_cast<double>(value.scalar.bits), static_cast<double>(expected));
    ++expected;
    return true;
  });
  EXPECT_EQ(expected, samples + 1);
}

TEST(QueuedScalarsCap, TheFirstEventAfterADropSaysSo) {
  constexpr std::uint64_t cap = std::uint64_t{64} << 10;
  testing::FakeLoop loop;
  Sample a("/dev1/demods/0/sample");
  Sample b("/dev1/demods/1/sample");
  auto event = std::make_unique<QXEvent>();
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "polled");
    FairQueue queue(loop.clock, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), cap,
                    ReportStreamingError::yes);
    std::vector<std::pair<std::string, bool>> seen;
    TakenStreamValues values;
    // Fills one event and notes its path and loss flag at once, since the flag speaks of the last
    // fill.
    auto fill = [&] {
      if (!taken) {
        if (!queue.tryPopulate(*event).unwrap()) return false;
        seen.emplace_back(event->path, queue.lastFillFollowsLoss());
        return true;
      }
      // Uses up what was taken before and takes more only when that is empty, so it does not
      // matter how many paths one take covers.
      if (!values.fill(*event) && !(queue.take(values, std::uint64_t{1} << 30) && values.fill(*event))) return false;
      seen.emplace_back(event->path, values.lastFillFollowsLoss());
      return true;
    };
    // At 16 bytes each these need 160,000 bytes against a cap of 65,536, so the oldest are
    // dropped.
    for (std::uint64_t t = 1; t <= 10'000; ++t) queue.push(a.at(t));
    for (std::uint64_t t = 1; t <= 3; ++t) queue.push(b.at(t));
    while (fill()) {
    }
    // Then values within the cap: no loss.
    for (std::uint64_t t = 10'001; t <= 10'010; ++t) queue.push(a.at(t));
    while (fill()) {
    }
    using Seen = std::vector<std::pair<std::string, bool>>;
    // Only the first event of the path that lost values is flagged: the other path is not blamed
    // for it, and the flag is gone once the loss has been told. Events name their paths in upper
    // case.
    EXPECT_EQ(seen, (Seen{{"/DEV1/DEMODS/0/SAMPLE", true}, {"/DEV1/DEMODS/1/SAMPLE", false},
                          {"/DEV1/DEMODS/0/SAMPLE", false}}));
  }
}

}  // namespace
}  // namespace tolva
