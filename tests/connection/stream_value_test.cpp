#include "connection/stream_value.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "connection/annotated_value.h"

namespace tolva {
namespace {

using testing::AnnotatedValue;
using Size = StreamValue::Size;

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
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      view.payloadSize();
      FAIL() << "a size for largeVectorData";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), "Value::Reader contains an unknown union alternative");
    }
  }
  EXPECT_NO_THROW(view.consumed());
}

TEST(StreamValue, AnOwnedValueOutlivesItsMessage) {
  auto message = std::make_unique<AnnotatedValue>("/dev1/s", 7, testing::textOf("kept"));
  OwnedStreamValue owned(*message);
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
  auto const words = OwnedStreamValue::copyWords(value);
  std::vector<capnp::word> expected(words);
  std::memset(expected.data(), 0, words * sizeof(capnp::word));
  capnp::copyToUnchecked(value.reader(), kj::arrayPtr(expected.data(), words));

  for (std::size_t extra : {0, 7}) {
    StreamValueStorage used(words + extra);
    std::memset(used.data(), 0xa5, (words + extra) * sizeof(capnp::word));
    auto const* memory = used.data();
    OwnedStreamValue owned(value, std::move(used));
    EXPECT_EQ(owned.value().getMetadata().getTimestamp(), 9u);
    EXPECT_EQ(owned.value().getValue().getVectorData().getData()[12], 13);
    auto storage = owned.releaseStorage();
    ASSERT_EQ(storage.data(), memory) << "copied elsewhere although the memory had room";
    EXPECT_EQ(std::memcmp(storage.data(), expected.data(), words * sizeof(capnp::word)), 0);
    EXPECT_FALSE(owned.value().hasValue());
  }

  // Memory too small for the copy is replaced.
  StreamValueStorage small(words - 1);
  OwnedStreamValue owned(value, std::move(small));
  EXPECT_EQ(owned.storageWords(), words);
  EXPECT_EQ(owned.value().getMetadata().getPath(), "/dev1/v");
}

}  // namespace
}  // namespace tolva
