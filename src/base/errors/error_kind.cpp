/*
 * Defines the category behind ErrorKind and converts kinds to and from result codes and the public
 * enumeration. getKind relies on an error code's own category to map its value to a kind. Numbers
 * outside 0 to 9 are read as unknown.
 */
#include "base/errors/error_kind.h"

#include <string>

namespace tolva {
namespace {

char const* kindText(int value) noexcept {
  // Keeps the low 16 bits, as getKind does, so text and kind agree: 65539 is read as 3, "Not
  // Found".
  switch (static_cast<std::uint16_t>(value)) {
    case 0: return "Ok";
    case 1: return "Cancelled";
    case 2: return "Unknown";
    case 3: return "Not Found";
    case 4: return "Overwhelmed";
    case 5: return "Bad Request";
    case 6: return "Unimplemented";
    case 7: return "Internal";
    case 8: return "Unavailable";
    case 9: return "Timeout";
    default: return "Unknown";
  }
}

class ErrorKindCategory final : public boost::system::error_category {
 public:
  constexpr ErrorKindCategory() noexcept = default;
  char const* name() const noexcept override { return "qx:kind"; }
  std::string message(int value) const override { return kindText(value); }
};

constinit ErrorKindCategory const singleErrorKindCategory;

}  // namespace

boost::system::error_category const& errorKindCategory() noexcept {
  return singleErrorKindCategory;
}

boost::system::error_condition make_error_condition(ErrorKind kind) noexcept {
  return {static_cast<int>(kind), singleErrorKindCategory};
}

ErrorKind getKind(boost::system::error_code const& code) noexcept {
  // For a "qx:api" code this runs kindOfResult, so 0x800D arrives here as timeout.
  auto const condition = code.default_error_condition();
  if (condition.category() == singleErrorKindCategory) {
    return static_cast<ErrorKind>(static_cast<std::uint16_t>(condition.value()));
  }
  return ErrorKind::unknown;
}

// Loses detail: unavailable becomes 0x8000, which maps back to unknown, whereas ok, badRequest and
// timeout survive the round trip.
QXResult_enum toApiCode(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::ok: return QX_SUCCESS;
    case ErrorKind::badRequest: return QX_ERROR_INVALID_ARGUMENT;
    case ErrorKind::timeout: return QX_ERROR_TIMEOUT;
    default: return QX_ERROR_GENERAL;
  }
}

QXErrorKind_enum toQXErrorKind(ErrorKind kind) noexcept {
  auto const value = static_cast<std::uint16_t>(kind);
  // The value is unsigned, so one upper bound is enough.
  return value < 10 ? static_cast<QXErrorKind_enum>(value) : QX_ERROR_KIND_UNKNOWN;
}

ErrorKind fromQXErrorKind(QXErrorKind_enum kind) noexcept {
  auto const value = static_cast<int>(kind);
  // The value is signed here, so negatives need their own test: -1 gives unknown.
  return (value >= 0 && value <= 9) ? static_cast<ErrorKind>(value) : ErrorKind::unknown;
}

}  // namespace tolva
