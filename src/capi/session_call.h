#pragma once

#include <utility>

#include "capi/connection_holder.h"

namespace tolva {

// The form of nearly every C function: the work on the handle's session,
// the failure's text kept as the handle's last error.
template <class Work>
QXResult_enum onSession(QXConnectionProxy* handle, Work&& work) {
  return apiExceptionBarrier<ApiSession>(handle, std::forward<Work>(work), true);
}

}  // namespace tolva
