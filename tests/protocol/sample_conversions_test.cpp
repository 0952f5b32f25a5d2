#include "protocol/sample_conversions.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(SampleConversions, FieldsKeepTheirMeaningBothWays) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  std::vector<QXTrigSample> const triggers = {{1, 2, 3, 4, 5, 6, 7, 0}, {8, 9, 10, 11, 12, 13, 14, 0}};
  CapnpTrait<std::vector<QXTrigSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(
      triggers, value.initVectorTriggerSamples(2));
  QXTrigSample back{};
  CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::fromCapnp(value.asReader().getVectorTriggerSamples()[1],
                                                                  back);
  EXPECT_EQ(back.timestamp, 8u);
  EXPECT_EQ(back.sampletick, 9u);
  EXPECT_EQ(back.missedtriggers, 11u);
  EXPECT_EQ(back.awgtrigger, 12u);
  EXPECT_EQ(back.dio, 13u);
  EXPECT_EQ(back.sequenceindex, 14u);

  capnp::MallocMessageBuilder counterMessage;
  auto counters = counterMessage.initRoot<tolva_capnp::Value>().initVectorCntSamples(1);
  CapnpTrait<std::vector<QXCntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp({{5, -7, 1}}, counters);
  EXPECT_EQ(counters[0].getCounter(), -7);
  EXPECT_EQ(counters[0].getTrigger(), 1u);
  QXCntSample counter{};
  CapnpTrait<QXCntSample, tolva_capnp::CntSample>::fromCapnp(counters.asReader()[0], counter);
  EXPECT_EQ(counter.timestamp, 5u);
  EXPECT_EQ(counter.counter, -7);
}

}  // namespace
}  // namespace tolva
