/*
 * Checks that a list of lazily read node events becomes one Result per event in the same order,
 * with a failed conversion reported at its own position instead of ending the whole list.
 * OneRecord supplies the events, one each. A separate test checks that copying an AnnotatedValue
 * out of an orphan leaves nothing tied to the source message.
 */
#include "protocol/get_value_results.h"

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tolva {
namespace {

// One node value: a time-stamped double, or a record type that has no schema form.
class OneRecord : public LazyNodeEvent {
 public:
  OneRecord(std::uint32_t valueType, std::string path) : valueType_(valueType), path_(std::move(path)) {}
  // Fills an event owned by the caller and points its value into that same event, so the event has
  // to stay in place while the value is read. The time-stamped double is written for either value
  // type; for the demod type the test expects an error whatever the payload.
  void populate(QXEvent& event) override {
    event.valueType = valueType_;
    event.count = 1;
    std::snprintf(event.path, sizeof(event.path), "%s", path_.c_str());
    event.value.untyped = event.data;
    *event.value.doubleDataTS = {77, 1.25};
    done_ = true;
  }
  // Turns false after the first populate, so a loop that drains this source gets exactly one
  // event.
  bool hasMoreData() const override { return !done_; }

 private:
  std::uint32_t valueType_;
  std::string path_;
  bool done_ = false;
};

TEST(GetValueResults, OneResultPerNodeAndErrorsInPlace) {
  testing::LogCapture log;
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  events.push_back(std::make_unique<OneRecord>(QXVT_DOUBLE_DATA_TS, "/DEV1/OSCS/0/FREQ"));
  events.push_back(std::make_unique<OneRecord>(QXVT_DEMOD_SAMPLE, "/DEV1/DEMODS/0/SAMPLE"));

  capnp::MallocMessageBuilder message;
  auto out = message.initRoot<tolva_capnp::Session::GetValueResults>();
  CapnpTrait<std::vector<std::unique_ptr<LazyNodeEvent>>, tolva_capnp::Session::GetValueResults>::toCapnp(events,
                                                                                                         out);
  auto const results = out.asReader().getResult();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].isOk());
  EXPECT_EQ(std::string(results[0].getOk().getMetadata().getPath().cStr()), "/dev1/oscs/0/freq");
  EXPECT_EQ(results[0].getOk().getMetadata().getTimestamp(), 77u);
  EXPECT_EQ(results[0].getOk().getValue().getDouble(), 1.25);
  ASSERT_TRUE(results[1].isErr());
  EXPECT_EQ(results[1].getErr().getCode(), 0x801Fu);
  EXPECT_EQ(std::string(results[1].getErr().getCategory().cStr()), "qx:api");
}

TEST(AnnotatedValueCopy, TheCopyOutlivesItsSource) {
  capnp::MallocMessageBuilder target;
  auto out = target.initRoot<tolva_capnp::AnnotatedValue>();
  {
    // The source message is destroyed at the end of this block, before the checks. A copy that
    // still referred to its memory would be read after the release.
    capnp::MallocMessageBuilder source;
    auto orphan = source.getOrphanage().newOrphan<tolva_capnp::AnnotatedValue>();
    orphan.get().initMetadata().setPath("/dev1/s");
    orphan.get().initValue().setString("copied");
    CapnpTrait<capnp::Orphan<tolva_capnp::AnnotatedValue>, tolva_capnp::AnnotatedValue>::toCapnp(orphan, out);
  }
  EXPECT_EQ(std::string(out.asReader().getMetadata().getPath().cStr()), "/dev1/s");
  EXPECT_EQ(std::string(out.asReader().getValue().getString().cStr()), "copied");
}

}  // namespace
}  // namespace tolva
