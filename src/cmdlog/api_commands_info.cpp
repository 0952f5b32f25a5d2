/*
 * Turns each transactional set into a newly allocated plain set that the caller owns and that
 * still views the original path.
 */
#include "cmdlog/api_commands_info.h"

namespace tolva {

std::unique_ptr<ApiCommandInfo> TransactionalSetDoubleInfo::toStandardSet() const {
  return std::make_unique<SetDoubleInfo>(path, value);
}

std::unique_ptr<ApiCommandInfo> TransactionalSetComplexInfo::toStandardSet() const {
  return std::make_unique<SetComplexInfo>(path, value);
}

std::unique_ptr<ApiCommandInfo> TransactionalSetIntInfo::toStandardSet() const {
  return std::make_unique<SetIntInfo>(path, value);
}

// Passes the span on, so the length travels with the bytes and zero bytes survive.
std::unique_ptr<ApiCommandInfo> TransactionalSetByteInfo::toStandardSet() const {
  return std::make_unique<SetByteInfo>(path, value);
}

std::unique_ptr<ApiCommandInfo> TransactionalSetVectorInfo::toStandardSet() const {
  return std::make_unique<SetVectorInfo>(path, value);
}

}  // namespace tolva
