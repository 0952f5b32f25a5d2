#include "sim/kernel/demod_values.h"

#include <cstring>

#include "sim/kernel/demod_records.h"

namespace tolva::sim {

void setJoinedDemodRecords(tolva_capnp::AnnotatedValue::Builder out, std::string_view leaf,
                           std::span<std::span<std::uint8_t const> const> records, std::uint64_t samples) {
  auto const first = records.front();
  std::uint64_t timestamp = 0;
  std::memcpy(&timestamp, first.data(), sizeof timestamp);
  out.getMetadata().setPath(capnp::Text::Reader(leaf.data(), leaf.size()));
  out.getMetadata().setTimestamp(timestamp);
  auto vector = out.initValue().initVectorData();
  vector.setValueType(demodRecordValueType);
  vector.setVectorElementType(demodRecordElementType);
  vector.setExtraHeaderInfo(demodRecordExtraHeaderInfo());
  auto data = vector.initData(static_cast<unsigned>(demodRecordBytes(samples)));
  auto* at = data.begin();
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

}  // namespace tolva::sim
