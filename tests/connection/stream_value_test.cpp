/*
 * Tests how a streamed value is sized and consumed in parts, how it is copied into storage of its
 * own, and how an arena hands out such storage and takes it back. The copy tests compare an owned
 * value with what Cap'n Proto's own flat copy writes into cleared memory. Storage is moved into
 * the owner and taken out again with releaseStorage, and an unchanged data pointer proves that no
 * new memory was used. The arena tests read reuse from piece addresses and from the arena's
 * counters, so the order in which they take and drop pieces matters.
 */
#include "connection/stream_value.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <capnp/any.h>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "connection/annotated_value.h"
#include "connection/heap_count.h"

namespace tolva {
namespace {

using testing::AnnotatedValue;
using Size = StreamValue::Size;

// The unit of payloadSize depends on the member the value holds: a scalar counts as 1, vector data
// counts bytes, and vector samples count entries. consume moves the offset in that same unit, so
// 600 and then 400 of 1000 bytes end the value. A value with nothing to deliver is consumed from
// the start.
TEST(StreamValue, PayloadUnitsAndConsumption) {
  AnnotatedValue scalar("/dev1/x", 1, testing::doubleOf(1.5));
  StreamValueView view(scalar);
  EXPECT_EQ(view.payloadSize().get(), 1u);
  EXPECT_FALSE(view.consumed());
  view.consume(Size(1));
  EXPECT_TRUE(view.consumed());

  AnnotatedValue blob("/dev1/v", 1, [](tolva_capnp::Value::Builder v) { v.initVectorData().initData(1000); });
  StreamValueView vector(blob);
  EXPECT_EQ(vector.payloadSize().get(), 1000u);
  vector.consume(Size(600));
  EXPECT_EQ(vector.offset().get(), 600u);
  EXPECT_FALSE(vector.consumed());
  vector.consume(Size(400));
  EXPECT_TRUE(vector.consumed());

  AnnotatedValue samples("/dev1/c", 1, [](tolva_capnp::Value::Builder v) { v.initVectorCntSamples(3); });
  EXPECT_EQ(StreamValueView(samples).payloadSize().get(), 3u);
  AnnotatedValue noSamples("/dev1/c", 1, [](tolva_capnp::Value::Builder v) { v.initVectorCntSamples(0); });
  EXPECT_TRUE(StreamValueView(noSamples).consumed());
  AnnotatedValue noValue("/dev1/x", 1, nullptr);
  EXPECT_TRUE(StreamValueView(noValue).consumed());
}

TEST(StreamValue, UndeliverableMembersHaveNoSize) {
  AnnotatedValue large("/dev1/v", 1, [](tolva_capnp::Value::Builder v) { v.initLargeVectorData(); });
  StreamValueView view(large);
  // Asks twice so that a failed first call cannot leave a size behind for the second to return.
  // FAIL returns from the test instead of throwing, so the catch block does not swallow it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      view.payloadSize();
      FAIL() << "a size for largeVectorData";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), "Value::Reader contains an unknown union alternative");
    }
  }
  // The same member that has no size must not make this query throw.
  EXPECT_NO_THROW(view.consumed());
}

TEST(StreamValue, AnOwnedValueOutlivesItsMessage) {
  auto message = std::make_unique<AnnotatedValue>("/dev1/s", 7, testing::textOf("kept"));
  OwnedStreamValue owned(*message);
  // Destroys the source before reading, so text and metadata can only come from the copy's own
  // memory.
  message.reset();
  EXPECT_EQ(std::string(owned.value().getValue().getString().cStr()), "kept");
  EXPECT_EQ(std::string(owned.value().getMetadata().getPath().cStr()), "/dev1/s");
  EXPECT_EQ(owned.value().getMetadata().getTimestamp(), 7u);
}

TEST(StreamValue, ACopyIntoUsedMemoryIsTheValueByteForByte) {
  // A 13-byte blob leaves 3 padding bytes in its last word, a text its
  // terminator: what the memory held before must not show through.
  AnnotatedValue value("/dev1/v", 9, [](tolva_capnp::Value::Builder v) {
    auto data = v.initVectorData().initData(13);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<capnp::byte>(i + 1);
  });
  // copyToUnchecked needs a destination that is zeroed and has exactly the size of the copy, so
  // the count from copyWords is checked here as well.
  auto const words = OwnedStreamValue::copyWords(value);
  std::vector<capnp::word> expected(words);
  std::memset(expected.data(), 0, words * sizeof(capnp::word));
  capnp::copyToUnchecked(value.reader(), kj::arrayPtr(expected.data(), words));

  // Zero spare words is the tightest fit that still has room, and 7 is memory larger than needed.
  // The 0xa5 fill makes a byte that the copy fails to clear differ from the zeroed reference.
  for (std::size_t extra : {0, 7}) {
    StreamValueStorage used(words + extra);
    std::memset(used.data(), 0xa5, (words + extra) * sizeof(capnp::word));
    // Kept before the move, since used gives up its memory to the owner.
    auto const* memory = used.data();
    OwnedStreamValue owned(value, std::move(used));
    EXPECT_EQ(owned.value().getMetadata().getTimestamp(), 9u);
    EXPECT_EQ(owned.value().getValue().getVectorData().getData()[12], 13);
    auto storage = owned.releaseStorage();
    ASSERT_EQ(storage.data(), memory) << "copied elsewhere although the memory had room";
    EXPECT_EQ(std::memcmp(storage.data(), expected.data(), words * sizeof(capnp::word)), 0);
    // Once the storage is released, the owner must report no value instead of reading memory it
    // has given away.
    EXPECT_FALSE(owned.value().hasValue());
  }

  // Memory too small for the copy is replaced.
  StreamValueStorage small(words - 1);
  // The storage passed in is one word short. Its replacement has exactly the needed size, with no
  // rounding up for a copy this small.
  OwnedStreamValue owned(value, std::move(small));
  EXPECT_EQ(owned.storageWords(), words);
  EXPECT_EQ(owned.value().getMetadata().getPath(), "/dev1/v");
}

// A value whose vector is followed by something a newer peer added after it:
// a text after the vector in the value (`afterVector`), or after the value.
class NewerValue {
 public:
  // Sizes both structs by hand from the compiled schema and gives one of them an extra pointer,
  // which acts as a field this schema does not know. Cap'n Proto allocates objects in the order
  // they are initialised, so setting the text last puts it behind the vector.
  NewerValue(std::size_t bytes, bool afterVector) {
    auto const annotatedSize = capnp::_::structSize<tolva_capnp::AnnotatedValue>();
    auto const valueSize = capnp::_::structSize<tolva_capnp::Value>();
    auto root = message_.getRoot<capnp::AnyPointer>().initAsAnyStruct(annotatedSize.data,
                                                                       annotatedSize.pointers + (afterVector ? 0 : 1));
    auto annotated = root.as<tolva_capnp::AnnotatedValue>();
    annotated.initMetadata().setPath("/dev1/newer");
    // Pointer 1 of the root is the value, so an extra root pointer sits at index 2. In the inner
    // struct the first index past the known pointers is valueSize.pointers.
    auto inner = root.getPointerSection()[1].initAsAnyStruct(valueSize.data, valueSize.pointers + (afterVector ? 1 : 0));
    auto data = inner.as<tolva_capnp::Value>().initVectorData().initData(static_cast<unsigned>(bytes));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<capnp::byte>(i * 3 + 1);
    auto extra = afterVector ? inner.getPointerSection()[valueSize.pointers] : root.getPointerSection()[2];
    extra.setAs<capnp::Text>("after");
  }
  // The reader points into message_, so it is valid only while this object lives.
  tolva_capnp::AnnotatedValue::Reader reader() { return message_.getRoot<tolva_capnp::AnnotatedValue>(); }

 private:
  // The first segment has 64 words, or 512 bytes. A vector of 2051 bytes does not fit, so it lands
  // in another segment: the source is not contiguous, while its copy is.
  capnp::MallocMessageBuilder message_{64};
};

TEST(StreamValue, ACopyOfVectorDataIntoUsedMemoryIsTheValueByteForByte) {
  // Vector data is copied over whatever the memory held; all around it, and
  // in the padding of its last word, the copy is what a copy into cleared
  // memory is.
  auto vectorOf = [](std::size_t bytes) {
    return [bytes](tolva_capnp::Value::Builder v) {
      auto data = v.initVectorData().initData(static_cast<unsigned>(bytes));
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<capnp::byte>(i * 5 + 2);
    };
  };
  // The sources have two unrelated types, so each case hides its own behind a function that
  // returns a reader.
  struct Case {
    char const* name;
    std::function<tolva_capnp::AnnotatedValue::Reader()> value;
  };
  AnnotatedValue whole("/dev1/demods/0/sample", 11, vectorOf(4096));
  // 100003 bytes fill 12500 words and 3 bytes of the next, which leaves 5 padding bytes that must
  // be zero. The 4096 bytes above fill 512 words and leave none.
  AnnotatedValue padded("/dev1/v", 12, vectorOf(100'003));
  AnnotatedValue bare("", 0, vectorOf(777));
  AnnotatedValue empty("/dev1/e", 13, vectorOf(0));
  AnnotatedValue text("/dev1/t", 14, testing::textOf(std::string(1001, 't')));
  NewerValue afterVector(2051, true);
  NewerValue afterValue(2052, false);
  for (auto const& c : {Case{"whole words", [&] { return whole.reader(); }},
                        Case{"a padded last word", [&] { return padded.reader(); }},
                        Case{"no metadata", [&] { return bare.reader(); }},
                        Case{"empty", [&] { return empty.reader(); }},
                        Case{"a text", [&] { return text.reader(); }},
                        Case{"a text after the vector", [&] { return afterVector.reader(); }},
                        Case{"a text after the value", [&] { return afterValue.reader(); }}}) {
    SCOPED_TRACE(c.name);
    auto const value = c.value();
    auto const words = OwnedStreamValue::copyWords(value);
    std::vector<capnp::word> expected(words);
    std::memset(expected.data(), 0, words * sizeof(capnp::word));
    capnp::copyToUnchecked(value, kj::arrayPtr(expected.data(), words));

    StreamValueStorage used(words + 3);
    std::memset(used.data(), 0xa5, (words + 3) * sizeof(capnp::word));
    auto const* memory = used.data();
    OwnedStreamValue owned(value, std::move(used));
    auto storage = owned.releaseStorage();
    ASSERT_EQ(storage.data(), memory);
    EXPECT_EQ(std::memcmp(storage.data(), expected.data(), words * sizeof(capnp::word)), 0);
    // The first byte past the copy must still hold the old fill; copying or clearing beyond the
    // computed size would change it.
    auto const* beyond = reinterpret_cast<unsigned char const*>(storage.data() + words);
    EXPECT_EQ(beyond[0], 0xa5);
  }
}

TEST(StreamValue, ALargeValueLivesInHugePagesOfItsOwnAndServesAgain) {
  // 1.5 MB of samples: a record of a fast stream.
  constexpr unsigned bytes = 1'500'001;
  AnnotatedValue value("/dev1/v", 3, [](tolva_capnp::Value::Builder v) {
    auto data = v.initVectorData().initData(bytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<capnp::byte>(i * 7);
  });
  OwnedStreamValue owned(value);
  auto const words = OwnedStreamValue::copyWords(value);
  // Whole huge pages: room beyond the copy, which a later value may take.
  EXPECT_EQ(owned.storageWords() * sizeof(capnp::word) % (std::size_t{2} << 20), 0u);
  // Without this lower bound a size of zero would pass the modulo check above. A huge page is 2
  // MiB here, or 262144 words, and the data alone needs 187501.
  EXPECT_GE(owned.storageWords(), words);
  auto check = [&](OwnedStreamValue const& copy) {
    auto const data = copy.value().getValue().getVectorData().getData();
    ASSERT_EQ(data.size(), bytes);
    // Steps of 4999 keep the check short. The last one lands on byte 1499700, so the final byte
    // 1500000 is checked on its own.
    for (std::size_t i = 0; i < data.size(); i += 4999) ASSERT_EQ(data[i], static_cast<capnp::byte>(i * 7)) << i;
    EXPECT_EQ(data[bytes - 1], static_cast<capnp::byte>((bytes - 1) * 7));
  };
  check(owned);
  auto storage = owned.releaseStorage();
  auto const* memory = storage.data();
  // Overwrites the released memory so that the second copy cannot pass by finding the first one's
  // bytes still there.
  std::memset(storage.data(), 0x5a, storage.size() * sizeof(capnp::word));
  OwnedStreamValue again(value, std::move(storage));
  EXPECT_EQ(again.value().getMetadata().getTimestamp(), 3u);
  check(again);
  EXPECT_EQ(again.releaseStorage().data(), memory);
}

TEST(StreamValue, AnArenaCutsValuesOfAFastStreamFromPagesThatOutliveIt) {
  constexpr std::size_t words = 100'000 / sizeof(capnp::word);
  // Ten more pieces than the mapping's size divided by the piece size, which forces a second
  // mapping.
  constexpr std::size_t count = StreamValueArena::kPagesBytes / 100'000 + 10;
  std::vector<StreamValueStorage> pieces;
  {
    // The arena ends with this block while its pieces live on, so the writes and reads below go to
    // pages whose arena is gone.
    StreamValueArena arena;
    // More than one mapping holds: the pieces go on in new pages where the first end.
    for (std::size_t i = 0; i < count; ++i) pieces.push_back(arena.take(words));
    // Other sizes get memory of their own.
    EXPECT_FALSE(arena.take(1000).isArenaPiece());
    // One word more than the largest piece, the smallest request past that limit.
    EXPECT_FALSE(arena.take(StreamValueArena::kLargestPieceBytes / sizeof(capnp::word) + 1).isArenaPiece());
  }
  std::size_t adjacent = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_TRUE(pieces[i].isArenaPiece());
    ASSERT_EQ(pieces[i].size(), words);
    if (i > 0 && pieces[i].data() == pieces[i - 1].data() + words) ++adjacent;
    // All pieces are written before the first is read back, so pieces that overlapped would show a
    // later one's number in the loop below.
    std::memset(pieces[i].data(), static_cast<int>(i % 256), words * sizeof(capnp::word));
  }
  // Pieces cut in a row from one mapping touch, and a change of mapping breaks one pair. With n
  // pieces in two mappings, n - 2 of the n - 1 neighbouring pairs are adjacent.
  EXPECT_GE(adjacent, pieces.size() - 2);
  EXPECT_LT(adjacent, pieces.size() - 1) << "more pieces than one mapping holds, in one mapping";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(pieces[i].data());
    ASSERT_EQ(bytes[0], i % 256);
    ASSERT_EQ(bytes[words * sizeof(capnp::word) - 1], i % 256);
  }
}

TEST(StreamValue, PagesOfAnArenaThatItsValuesLeftServeItAgain) {
  constexpr std::size_t words = StreamValueArena::kLargestPieceBytes / sizeof(capnp::word);  // four to a mapping
  StreamValueArena arena;
  std::vector<StreamValueStorage> first;
  // These four pieces fill one mapping and the fifth opens another. Clearing them empties the
  // first mapping while the second is still being cut.
  for (int i = 0; i < 4; ++i) first.push_back(arena.take(words));
  auto const* memory = first.front().data();
  auto second = arena.take(words);
  first.clear();
  std::vector<StreamValueStorage> next;
  for (int i = 0; i < 4; ++i) next.push_back(arena.take(words));
  // Pieces 0 to 2 use up the rest of the second mapping, so next[2] is its fourth quarter. Only
  // then does the arena need other pages, and it starts again at the front of the emptied first
  // mapping.
  EXPECT_EQ(next[2].data(), second.data() + 3 * words);
  EXPECT_EQ(next[3].data(), memory);
}

TEST(StreamValue, AFastStreamsQueueSwingsOnTheMemoryOfItsLastSwing) {
  // What a stream gathers while a poll makes its arrays: more mappings than
  // are kept as they are, fewer than are kept in all.
  constexpr std::size_t words = StreamValueArena::kLargestPieceBytes / sizeof(capnp::word);
  constexpr std::size_t mappings = StreamValueArena::kKeptPages + 4;
  static_assert(mappings < StreamValueArena::kKeptPages + StreamValueArena::kLazyPages);
  StreamValueArena arena;
  // Holds all its pieces until the end, so the mappings are in use at the same time. Leaving the
  // lambda drops the pieces before the next swing begins. A new fill each time keeps bytes of the
  // last swing from passing the check.
  auto swing = [&](std::uint8_t fill) {
    std::vector<StreamValueStorage> pieces;
    for (std::size_t i = 0; i < 4 * mappings; ++i) {
      pieces.push_back(arena.take(words));
      std::memset(pieces.back().data(), fill, words * sizeof(capnp::word));
    }
    for (auto const& piece : pieces) {
      auto const* bytes = reinterpret_cast<unsigned char const*>(piece.data());
      ASSERT_EQ(bytes[0], fill);
      ASSERT_EQ(bytes[words * sizeof(capnp::word) - 1], fill);
    }
  };
  swing(1);
  EXPECT_EQ(arena.mappingsMade(), mappings);
  // The mappings went back to the arena as their pieces went, and serve the
  // next swing, which takes no new memory.
  swing(2);
  swing(3);
  EXPECT_EQ(arena.mappingsMade(), mappings);
}

TEST(StreamValue, AnArenaCountsEveryBlockItHoldsOrKeeps) {
  constexpr std::size_t block = 4096;
  constexpr std::size_t words = 256 / sizeof(capnp::word);  // sixteen to a block
  std::vector<StreamValueStorage> pieces;
  // Reserved up front, because growing the vector would add heap memory that the arena does not
  // count.
  pieces.reserve(40);
  testing::HeapCount heap;
  auto arena = StreamValueArena::slabs(block, 256);
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(arena.take(words));
    ASSERT_TRUE(pieces.back().isArenaPiece());
    // All the heap that the arena and its pieces took, by its own count.
    ASSERT_LE(heap.liveBytes(), static_cast<std::int64_t>(arena.heldBytes())) << i;
  }
  // 40 pieces at sixteen to a block need three blocks: 16, 16 and 8. The upper bound leaves less
  // than one block for bookkeeping.
  std::uint64_t const threeBlocks = arena.heldBytes();
  EXPECT_GE(threeBlocks, 3 * block);
  EXPECT_LT(threeBlocks, 4 * block);
  // Blocks whose pieces have gone: one is kept for the next, the other goes.
  pieces.erase(pieces.begin(), pieces.begin() + 32);
  // The 32 erased pieces emptied two blocks. The block that goes takes its bookkeeping with it, so
  // the count falls by more than 4096 bytes; the kept block and the one with eight pieces remain.
  EXPECT_LT(arena.heldBytes(), threeBlocks - block);
  EXPECT_GE(arena.heldBytes(), 2 * block);
  EXPECT_LE(heap.liveBytes(), static_cast<std::int64_t>(arena.heldBytes()));
  EXPECT_GT(arena.releaseKept(), block);
  EXPECT_LE(arena.heldBytes(), threeBlocks - 2 * block);
  EXPECT_LE(heap.liveBytes(), static_cast<std::int64_t>(arena.heldBytes()));
  // The first call gave back what was kept, so a second one finds nothing, and the block in use
  // does not count as kept.
  EXPECT_EQ(arena.releaseKept(), 0u);

  // The mapped arena counts its mappings, those kept as they are and those
  // kept lazily alike.
  constexpr std::size_t quarter = StreamValueArena::kLargestPieceBytes / sizeof(capnp::word);
  StreamValueArena mapped;
  std::vector<StreamValueStorage> large;
  // Sixteen quarter pieces fill four mappings. The count must stay at four once the pieces go,
  // since a kept mapping is still held.
  for (int i = 0; i < 16; ++i) large.push_back(mapped.take(quarter));
  EXPECT_GE(mapped.heldBytes(), 4 * StreamValueArena::kPagesBytes);
  large.clear();
  EXPECT_GE(mapped.heldBytes(), 4 * StreamValueArena::kPagesBytes);
  // Two kept as they are, the third lazily where the kernel allows.
  auto const released = mapped.releaseKept();
  EXPECT_GE(released, 2 * StreamValueArena::kPagesBytes);
  EXPECT_LE(released, 3 * StreamValueArena::kPagesBytes);
  EXPECT_LT(mapped.heldBytes(), 2 * StreamValueArena::kPagesBytes);
}

}  // namespace
}  // namespace tolva
