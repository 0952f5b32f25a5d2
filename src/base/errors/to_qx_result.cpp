/*
 * Translates protocol codes into result codes, mostly by a fixed offset.
 */
#include "base/errors/to_qx_result.h"

namespace tolva {

QXResult_enum toQxResult(qxcom::Nack code) noexcept {
  auto const value = static_cast<std::uint16_t>(code);
  // 21 becomes 0x9015; 22 falls through to the general answer.
  if (value <= 21) {
    return static_cast<QXResult_enum>(QX_NACK_NONE + value);
  }
  if (value == 0xFFFE) {
    return QX_NACK_TOO_MANY_BLOCKS;
  }
  if (value == 0xFFFF) {
    return QX_NACK_NO_PAYLOAD;
  }
  return QX_ERROR_SERVER_INTERNAL;
}

}  // namespace tolva
