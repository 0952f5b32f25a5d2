/*
 * Copies counter and trigger samples between C++ records and Cap'n Proto structs. Four
 * field-by-field templates do the copying for both families of records, and two list templates
 * apply them to whole vectors. The CapnpTrait members below only choose a template and a sample
 * type. A field added to a sample therefore has to be added to its pair of templates, one for each
 * direction.
 */
#include "protocol/sample_conversions.h"

#include <fmt/format.h>

#include "base/errors/exception.h"

namespace tolva {
namespace {

// The C records and the device protocol's records name their fields alike but
// order them differently; going by name maps them by meaning.
template <typename Sample>
void counterToCapnp(Sample const& sample, tolva_capnp::CntSample::Builder out) {
  out.setTimestamp(sample.timestamp);
  out.setCounter(sample.counter);
  out.setTrigger(sample.trigger);
}

// Mirrors counterToCapnp; a field handled in only one of the two would be lost on a round trip.
template <typename Sample>
void counterFromCapnp(tolva_capnp::CntSample::Reader const& in, Sample& out) {
  out.timestamp = in.getTimestamp();
  out.counter = in.getCounter();
  out.trigger = in.getTrigger();
}

// Works for any record with these seven member names, whatever their order in memory. A record
// that lacks one fails to compile when the template is instantiated.
template <typename Sample>
void triggerToCapnp(Sample const& sample, tolva_capnp::TriggerSample::Builder out) {
  out.setTimestamp(sample.timestamp);
  // The record's names are all lower case while the schema's accessors are in camel case; the
  // pairs differ in nothing else.
  out.setSampleTick(sample.sampletick);
  out.setTrigger(sample.trigger);
  out.setMissedTriggers(sample.missedtriggers);
  out.setAwgTrigger(sample.awgtrigger);
  out.setDio(sample.dio);
  out.setSequenceIndex(sample.sequenceindex);
}

// Assigns all seven fields that triggerToCapnp writes, so earlier contents of those fields in
// `out` do not survive.
template <typename Sample>
void triggerFromCapnp(tolva_capnp::TriggerSample::Reader const& in, Sample& out) {
  out.timestamp = in.getTimestamp();
  out.sampletick = in.getSampleTick();
  out.trigger = in.getTrigger();
  out.missedtriggers = in.getMissedTriggers();
  out.awgtrigger = in.getAwgTrigger();
  out.dio = in.getDio();
  out.sequenceindex = in.getSequenceIndex();
}

// Takes the element conversion as a parameter, so the length check is written once for all sample
// types. The builder is passed by value but refers to the caller's message, so the writes land
// there.
template <typename Sample, typename Builder, typename Convert>
void listToCapnp(std::vector<Sample> const& samples, Builder out, Convert convert) {
  // A list builder does not check its index: a shorter list would be written past.
  if (out.size() != samples.size()) {
    BOOST_THROW_EXCEPTION(Exception(
        QX_ERROR_INVALID_ARGUMENT,
        fmt::format("Cannot serialize samples to capnp. The capnp list holds {} elements instead of {}", out.size(),
                    samples.size())));
  }
  // An empty vector with an empty list passes the check and writes nothing.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Indexing a list of structs gives a builder for the element in place, so convert writes
    // straight into the message.
    convert(samples[i], out[static_cast<unsigned>(i)]);
  }
}

// Needs no length check, unlike listToCapnp, because the vector grows to fit. It appends: a vector
// of 2 samples and a list of 3 end up as 5, so a caller who wants only the new samples must pass
// an empty vector.
template <typename Sample, typename Reader, typename Convert>
void listFromCapnp(Reader const& in, std::vector<Sample>& out, Convert convert) {
  // Reserving for the old and the new samples together means the push_backs below cause no further
  // reallocation.
  out.reserve(out.size() + in.size());
  for (auto const element : in) {
    // Has no initialiser here, so convert is relied on to set the fields before the sample is
    // stored.
    Sample sample;
    convert(element, sample);
    out.push_back(sample);
  }
}

}  // namespace

void CapnpTrait<QXCntSample, tolva_capnp::CntSample>::toCapnp(QXCntSample const& sample,
                                                              tolva_capnp::CntSample::Builder out) {
  counterToCapnp(sample, out);
}

void CapnpTrait<QXCntSample, tolva_capnp::CntSample>::fromCapnp(tolva_capnp::CntSample::Reader const& in,
                                                                QXCntSample& out) {
  counterFromCapnp(in, out);
}

void CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::toCapnp(QXTrigSample const& sample,
                                                                   tolva_capnp::TriggerSample::Builder out) {
  triggerToCapnp(sample, out);
}

void CapnpTrait<QXTrigSample, tolva_capnp::TriggerSample>::fromCapnp(tolva_capnp::TriggerSample::Reader const& in,
                                                                     QXTrigSample& out) {
  triggerFromCapnp(in, out);
}

void CapnpTrait<std::vector<QXCntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp(
    std::vector<QXCntSample> const& samples, capnp::List<tolva_capnp::CntSample>::Builder out) {
  // The template argument is spelled out because a bare function template name cannot be deduced
  // as Convert.
  listToCapnp(samples, out, counterToCapnp<QXCntSample>);
}

void CapnpTrait<std::vector<QXTrigSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(
    std::vector<QXTrigSample> const& samples, capnp::List<tolva_capnp::TriggerSample>::Builder out) {
  // The length check in listToCapnp runs before the first element is converted.
  listToCapnp(samples, out, triggerToCapnp<QXTrigSample>);
}

void CapnpTrait<qxcom::CntSample, tolva_capnp::CntSample>::toCapnp(qxcom::CntSample const& sample,
                                                                   tolva_capnp::CntSample::Builder out) {
  // Shares its template with QXCntSample, so both counter records give the same message fields.
  counterToCapnp(sample, out);
}

void CapnpTrait<qxcom::CntSample, tolva_capnp::CntSample>::fromCapnp(tolva_capnp::CntSample::Reader const& in,
                                                                     qxcom::CntSample& out) {
  counterFromCapnp(in, out);
}

void CapnpTrait<qxcom::TriggerSample, tolva_capnp::TriggerSample>::toCapnp(
    qxcom::TriggerSample const& sample, tolva_capnp::TriggerSample::Builder out) {
  // Shares its template with QXTrigSample, so both trigger records give the same message fields.
  triggerToCapnp(sample, out);
}

void CapnpTrait<qxcom::TriggerSample, tolva_capnp::TriggerSample>::fromCapnp(
    tolva_capnp::TriggerSample::Reader const& in, qxcom::TriggerSample& out) {
  triggerFromCapnp(in, out);
}

void CapnpTrait<std::vector<qxcom::CntSample>, capnp::List<tolva_capnp::CntSample>>::toCapnp(
    std::vector<qxcom::CntSample> const& samples, capnp::List<tolva_capnp::CntSample>::Builder out) {
  listToCapnp(samples, out, counterToCapnp<qxcom::CntSample>);
}

void CapnpTrait<std::vector<qxcom::CntSample>, capnp::List<tolva_capnp::CntSample>>::fromCapnp(
    capnp::List<tolva_capnp::CntSample>::Reader const& in, std::vector<qxcom::CntSample>& out) {
  // Appends to `out`, as listFromCapnp does; existing samples keep their places at the front.
  listFromCapnp(in, out, counterFromCapnp<qxcom::CntSample>);
}

void CapnpTrait<std::vector<qxcom::TriggerSample>, capnp::List<tolva_capnp::TriggerSample>>::toCapnp(
    std::vector<qxcom::TriggerSample> const& samples, capnp::List<tolva_capnp::TriggerSample>::Builder out) {
  listToCapnp(samples, out, triggerToCapnp<qxcom::TriggerSample>);
}

void CapnpTrait<std::vector<qxcom::TriggerSample>, capnp::List<tolva_capnp::TriggerSample>>::fromCapnp(
    capnp::List<tolva_capnp::TriggerSample>::Reader const& in, std::vector<qxcom::TriggerSample>& out) {
  // Appends in the same way, with the seven-field trigger conversion for each element.
  listFromCapnp(in, out, triggerFromCapnp<qxcom::TriggerSample>);
}

}  // namespace tolva
