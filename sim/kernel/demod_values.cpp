#include "sim/kernel/demod_values.h"

#include <cstring>

#include <capnp/orphan.h>

#include "sim/kernel/demod_records.h"

namespace tolva::sim {

namespace {

void writeJoined(std::span<std::span<std::uint8_t const> const> records, std::uint64_t samples, std::uint8_t* at) {
  auto const first = records.front();
  std::memcpy(at, first.data(), demodRecordHeaderBytes);
  auto const count = static_cast<std::uint32_t>(samples);
  std::memcpy(at + 16, &count, sizeof count);
  at += demodRecordHeaderBytes;
  for (auto const record : records) {
    auto const pairs = record.subspan(demodRecordHeaderBytes);
    std::memcpy(at, pairs.data(), pairs.size());
    at += pairs.size();
  }
}

}  // namespace

namespace {

// The value's path, time stamp and vector of demodulator records, its data
// still to be set.
tolva_capnp::VectorData::Builder initDemodValue(tolva_capnp::AnnotatedValue::Builder out, std::string_view leaf,
                                                std::uint8_t const* header) {
  std::uint64_t timestamp = 0;
  std::memcpy(&timestamp, header, sizeof timestamp);
  out.getMetadata().setPath(capnp::Text::Reader(leaf.data(), leaf.size()));
  out.getMetadata().setTimestamp(timestamp);
  auto vector = out.initValue().initVectorData();
  vector.setValueType(demodRecordValueType);
  vector.setVectorElementType(demodRecordElementType);
  vector.setExtraHeaderInfo(demodRecordExtraHeaderInfo());
  return vector;
}

}  // namespace

void setJoinedDemodRecords(tolva_capnp::AnnotatedValue::Builder out, std::string_view leaf,
                           std::span<std::span<std::uint8_t const> const> records, std::uint64_t samples,
                           std::uint8_t* external) {
  auto vector = initDemodValue(out, leaf, records.front().data());
  auto const bytes = demodRecordBytes(samples);
  if (external == nullptr) {
    writeJoined(records, samples, vector.initData(static_cast<unsigned>(bytes)).begin());
    return;
  }
  writeJoined(records, samples, external);
  vector.adoptData(
      capnp::Orphanage::getForMessageContaining(vector).referenceExternalData(capnp::Data::Reader(external, bytes)));
}

void referDemodRecord(tolva_capnp::AnnotatedValue::Builder out, std::string_view leaf,
                      std::span<std::uint8_t const> record) {
  auto vector = initDemodValue(out, leaf, record.data());
  vector.adoptData(capnp::Orphanage::getForMessageContaining(vector).referenceExternalData(
      capnp::Data::Reader(record.data(), record.size())));
}

}  // namespace tolva::sim
