#pragma once

#include <cstdint>

#include "tolva/qx_types.h"

namespace tolva {

namespace qxcom {
// A negative acknowledgement code of the instrument protocol.
enum class Nack : std::uint16_t {};
}  // namespace qxcom

// The result code that reports an instrument's negative acknowledgement:
// 0..21 are the instrument error codes 0x9000 + code, 0xFFFE and 0xFFFF have
// codes of their own, everything else is a failed server command.
QXResult_enum toQxResult(qxcom::Nack code) noexcept;

}  // namespace tolva
