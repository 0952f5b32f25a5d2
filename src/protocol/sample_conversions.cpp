#include "protocol/sample_conversions.h"

namespace tolva {

void CapnpTrait<QXCntSample, tolva_capnp::CntSample>::toCapnp(QXCntSample const& sample,
                                                              tolva_capnp::CntSample::Builder out) {
  out.setTimestamp(sample.timestamp);
  out.setCounter(sample.counter);
  out.setTrigger(sample.trigger);
}

void CapnpTrait<QXCntSample, tolva_capnp::CntSample>::fromCapnp(tolva_capnp::CntSample::Reader const& in,
                                                                QXCntSample& out) {
  out.timestamp = in.getTimestamp();
  out.counter = in.getCounter();
  out.trigger = in.getTrigger();
}

void CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::toCapnp(QXTrigSample const& sample,
                                                                   tolva_capnp::TriggerSample::Builder out) {
  out.setTimestamp(sample.timestamp);
  out.setSampleTick(sample.sampletick);
  out.setTrigger(sample.trigger);
  out.setMissedTriggers(sample.missedtriggers);
  out.setAwgTrigger(sample.awgtrigger);
  out.setDio(sample.dio);
  out.setSequenceIndex(sample.sequenceindex);
}

void CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::fromCapnp(tolva_capnp::TriggerSample::Reader const& in,
                                                                     QXTrigSample& out) {
  out.timestamp = in.getTimestamp();
  out.sampletick = in.getSampleTick();
  out.trigger = in.getTrigger();
  out.missedtriggers = in.getMissedTriggers();
  out.awgtrigger = in.getAwgTrigger();
  out.dio = in.getDio();
  out.sequenceindex = in.getSequenceIndex();
}

void CapnpTrait<std::vector<QXCntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp(
    std::vector<QXCntSample> const& samples, capnp::List<tolva_capnp::CntSample>::Builder out) {
  for (unsigned i = 0; i < samples.size(); ++i) {
    CapnpTrait<QXCntSample, tolva_capnp::CntSample>::toCapnp(samples[i], out[i]);
  }
}

void CapnpTrait<std::vector<QXTrigSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(
    std::vector<QXTrigSample> const& samples, capnp::List<tolva_capnp::TriggerSample>::Builder out) {
  for (unsigned i = 0; i < samples.size(); ++i) {
    CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::toCapnp(samples[i], out[i]);
  }
}

}  // namespace tolva
