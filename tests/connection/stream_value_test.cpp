#include "connection/stream_value.h"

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

}  // namespace
}  // namespace tolva
