#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tolva/io/protocol/capnp/common/value.capnp.h"

namespace tolva::sim {

// Sets `out` to one demodulator record under `leaf`: encoded records that
// continue each other (continuesDemodRecords), `samples` samples in all,
// joined as the header of the first, with the joined count, and then the
// pairs of each. With `external` (demodRecordBytes(samples) bytes, aligned to
// 8), the record is written there and the message only refers to it: the
// memory must stay as it is until the message has been written out.
void setJoinedDemodRecords(tolva_capnp::AnnotatedValue::Builder out, std::string_view leaf,
                           std::span<std::span<std::uint8_t const> const> records, std::uint64_t samples,
                           std::uint8_t* external = nullptr);

// Sets `out` to the encoded record `record` under `leaf`, to which the message
// only refers (its size is a multiple of 8, its start aligned to 8): the
// memory must stay as it is until the message has been written out.
void referDemodRecord(tolva_capnp::AnnotatedValue::Builder out, std::string_view leaf,
                      std::span<std::uint8_t const> record);

}  // namespace tolva::sim
