#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error_kind.h"

namespace tolva {

// An error as a remote peer reported it. A category of "qx:api" means that
// `code` is a result code of QXResult_enum.
struct RemoteErrorCode {
  std::string category;
  std::uint32_t code = 0;
  std::string message;
  ErrorKind kind = ErrorKind::ok;
};

// True when the category name is exactly "qx:api".
bool isApiError(RemoteErrorCode const& code) noexcept;

// "<category>:<code>", a key that tells remote errors apart.
std::string toUniqueString(RemoteErrorCode const& code);

}  // namespace tolva
