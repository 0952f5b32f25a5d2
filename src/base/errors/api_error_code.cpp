/*
 * Makes result codes usable as boost error codes. make_error_code pairs a code with the single
 * category object, which then supplies the text through getApiErrorMessage and the coarse kind
 * through kindOfResult. That kind is what getKind reads back from the error code.
 */
#include "base/errors/api_error_code.h"

#include <fmt/format.h>

#include "base/errors/remote_error_code.h"

namespace tolva {
namespace {

// Codes without a case, 0x8000 among them, become unknown, so a new code needs a case here to get
// a kind of its own.
ErrorKind kindOfResult(int value) noexcept {
  switch (value) {
    case QX_SUCCESS: return ErrorKind::ok;
    case QX_WARNING_NOTFOUND: return ErrorKind::notFound;
    case QX_WARNING_KEYWORD:
    case QX_ERROR_READONLY:
    case QX_ERROR_GETEVENT_TYPE_MISMATCH:
    case QX_ERROR_NOT_SUPPORTED:
    case QX_ERROR_NOT_ON_KX4:
    case QX_ERROR_INVALID_ARGUMENT:
    case QX_ERROR_WRITEONLY: return ErrorKind::badRequest;
    case QX_ERROR_MALLOC:
    case QX_ERROR_COMMAND:
    case QX_ERROR_SERVER_INTERNAL:
    case QX_ERROR_LENGTH:
    case QX_ERROR_DUPLICATE: return ErrorKind::internal;
    case QX_ERROR_TIMEOUT: return ErrorKind::timeout;
    case QX_ERROR_DEVICE_NOT_VISIBLE:
    case QX_ERROR_DEVICE_IN_USE:
    case QX_ERROR_DEVICE_DIFFERENT_INTERFACE:
    case QX_ERROR_DEVICE_NEEDS_FW_UPGRADE:
    case QX_ERROR_DEVICE_NOT_FOUND: return ErrorKind::unavailable;
    case QX_ERROR_TOO_MANY_SESSIONS: return ErrorKind::overwhelmed;
    default: return ErrorKind::unknown;
  }
}

class QxApiErrorCategory final : public boost::system::error_category {
 public:
  constexpr QxApiErrorCategory() noexcept = default;
  char const* name() const noexcept override { return "qx:api"; }
  // The inherited version would return a condition in this category, and getKind would then answer
  // unknown for every result code.
  boost::system::error_condition default_error_condition(int value) const noexcept override {
    return make_error_condition(kindOfResult(value));
  }
  std::string message(int value) const override {
    return getApiErrorMessage(static_cast<QXResult_enum>(value));
  }
};

// Constant-initialised, so static initialisers in other files can already use it.
constinit QxApiErrorCategory const singleApiErrorCategory;

}  // namespace

boost::system::error_category const& apiErrorCategory() noexcept {
  return singleApiErrorCategory;
}

QXResult_enum getApiErrorBase(QXResult_enum code) noexcept {
  if (code == QX_SUCCESS) {
    return QX_SUCCESS;
  }
  // Both ends belong to the range: 0x4003 gives 0x4000, while 0x4006 and 0x800D give 0x8000.
  if (code >= QX_WARNING_GENERAL && code <= QX_WARNING_KEYWORD) {
    return QX_WARNING_GENERAL;
  }
  return QX_ERROR_GENERAL;
}

bool isApiError(boost::system::error_code const& code) noexcept {
  return code.category() == singleApiErrorCategory;
}

bool isApiError(RemoteErrorCode const& code) noexcept {
  // Compared by name because there is no category object to compare here; the literal must stay
  // equal to what name() returns.
  return code.category == "qx:api";
}

std::string toUniqueString(RemoteErrorCode const& code) {
  return fmt::format("{}:{}", code.category, code.code);
}

}  // namespace tolva

boost::system::error_code make_error_code(QXResult_enum code) noexcept {
  return {static_cast<int>(code), tolva::apiErrorCategory()};
}
