/*
 * Checks the conversion of counter and trigger samples between two families of structs, the QX
 * ones and the qxcom ones, and the lists of the schema. The samples to be written hold a different
 * number in each field, so a value that lands in the wrong field shows up. Writing needs a list
 * already allocated with the vector's length, while reading a whole list appends to the target
 * vector. The last test runs the four list writers against lists of other lengths.
 */
#include "protocol/sample_conversions.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"

namespace tolva {
namespace {

TEST(SampleConversions, FieldsKeepTheirMeaningBothWays) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  std::vector<QXTrigSample> const triggers = {{1, 2, 3, 4, 5, 6, 7, 0}, {8, 9, 10, 11, 12, 13, 14, 0}};
  // The conversion does not size the list itself; the caller allocates it with the vector's
  // length, here 2.
  CapnpTrait<std::vector<QXTrigSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(
      triggers, value.initVectorTriggerSamples(2));
  // Reading the second element tests the position along with the fields: its numbers start at 8,
  // those of the first at 1.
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
  // A QXCntSample is laid out as timestamp, counter, trigger, so this is counter -7 with trigger
  // 1. The negative number also shows that the sign survives.
  CapnpTrait<std::vector<QXCntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp({{5, -7, 1}}, counters);
  EXPECT_EQ(counters[0].getCounter(), -7);
  EXPECT_EQ(counters[0].getTrigger(), 1u);
  QXCntSample counter{};
  CapnpTrait<QXCntSample, tolva_capnp::CntSample>::fromCapnp(counters.asReader()[0], counter);
  EXPECT_EQ(counter.timestamp, 5u);
  EXPECT_EQ(counter.counter, -7);
}

// The device protocol keeps its counter's trigger first; the schema fields must
// still get the values of the same meaning, and lists read back after what the
// target already holds.
TEST(SampleConversions, DeviceProtocolSamplesMapByMeaningAndAppend) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<tolva_capnp::Value>();
  // Here {5, 1, 7} means trigger 1 and counter 7. By position in a QXCntSample it would be counter
  // 1 and trigger 7, so a copy by position would swap the two.
  std::vector<qxcom::CntSample> const counters = {{5, 1, 7}, {6, 2, -8}};
  auto counterList = value.initVectorCntSamples(2);
  CapnpTrait<std::vector<qxcom::CntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp(counters, counterList);
  EXPECT_EQ(counterList[0].getCounter(), 7);
  EXPECT_EQ(counterList[0].getTrigger(), 1u);

  // One element is there beforehand and has to stay first: 1 held and 2 read make 3, which puts
  // the last sample read at index 2.
  std::vector<qxcom::CntSample> counterBack = {{99, 9, 9}};
  CapnpTrait<std::vector<qxcom::CntSample>, capnp::List<tolva_capnp::CntSample>>::fromCapnp(counterList.asReader(),
                                                                                            counterBack);
  ASSERT_EQ(counterBack.size(), 3u);
  EXPECT_EQ(counterBack[0].timestamp, 99u);
  EXPECT_EQ(counterBack[2].timestamp, 6u);
  EXPECT_EQ(counterBack[2].trigger, 2u);
  EXPECT_EQ(counterBack[2].counter, -8);

  std::vector<qxcom::TriggerSample> const triggers = {{1, 2, 3, 4, 5, 6, 7}};
  // Value is a union, so this replaces the counter list; counterList must not be used from here
  // on.
  auto triggerList = value.initVectorTriggerSamples(1);
  CapnpTrait<std::vector<qxcom::TriggerSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(triggers,
                                                                                                  triggerList);
  std::vector<qxcom::TriggerSample> triggerBack;
  CapnpTrait<std::vector<qxcom::TriggerSample>, capnp::List<tolva_capnp::TriggerSample>>::fromCapnp(
      triggerList.asReader(), triggerBack);
  ASSERT_EQ(triggerBack.size(), 1u);
  EXPECT_EQ(triggerBack[0].sampletick, 2u);
  EXPECT_EQ(triggerBack[0].trigger, 3u);
  EXPECT_EQ(triggerBack[0].missedtriggers, 4u);
  EXPECT_EQ(triggerBack[0].awgtrigger, 5u);
  EXPECT_EQ(triggerBack[0].dio, 6u);
  EXPECT_EQ(triggerBack[0].sequenceindex, 7u);
}

// A list of another length than the vector is refused before anything is
// written into it, for each of the four list conversions.
TEST(SampleConversions, ListsOfAnotherLengthAreRefused) {
  std::vector<QXCntSample> const counters(3, QXCntSample{5, -7, 1});
  std::vector<qxcom::CntSample> const deviceCounters(3, qxcom::CntSample{5, 1, 7});
  std::vector<QXTrigSample> const triggers(3, QXTrigSample{1, 2, 3, 4, 5, 6, 7, 0});
  std::vector<qxcom::TriggerSample> const deviceTriggers(3, qxcom::TriggerSample{1, 2, 3, 4, 5, 6, 7});
  // For three samples, 0 is an empty list, 1 is too short and 4 is too long. The last one shows
  // that the lengths must be equal and that enough room does not suffice.
  for (unsigned length : {0u, 1u, 4u}) {
    capnp::MallocMessageBuilder message;
    auto value = message.initRoot<tolva_capnp::Value>();
    auto counterList = value.initVectorCntSamples(length);
    // Returns true only if the call throws an Exception, whose code and message it checks on the
    // way. Another exception type would leave the lambda and fail the test.
    auto refused = [&](auto&& convert) {
      try {
        convert();
      } catch (Exception const& e) {
        EXPECT_EQ(e.code().value(), QX_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(std::string(e.what()), "Cannot serialize samples to capnp. The capnp list holds " +
                                             std::to_string(length) + " elements instead of 3");
        return true;
      }
      return false;
    };
    EXPECT_TRUE(refused([&] {
      CapnpTrait<std::vector<QXCntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp(counters, counterList);
    })) << length;
    EXPECT_TRUE(refused([&] {
      CapnpTrait<std::vector<qxcom::CntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp(deviceCounters,
                                                                                              counterList);
    })) << length;
    // Fresh message memory reads as zero and the samples carry timestamp 5, so a nonzero value
    // would reveal a write made before the refusal. With length 0 there is nothing to look at.
    for (auto const element : counterList.asReader()) {
      EXPECT_EQ(element.getTimestamp(), 0u);
    }
    // The counter list has to be checked before this, because the union now switches to the
    // trigger list.
    auto triggerList = value.initVectorTriggerSamples(length);
    EXPECT_TRUE(refused([&] {
      CapnpTrait<std::vector<QXTrigSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(triggers, triggerList);
    })) << length;
    EXPECT_TRUE(refused([&] {
      CapnpTrait<std::vector<qxcom::TriggerSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(deviceTriggers,
                                                                                                      triggerList);
    })) << length;
    for (auto const element : triggerList.asReader()) {
      EXPECT_EQ(element.getTimestamp(), 0u);
    }
  }
}

}  // namespace
}  // namespace tolva
