#pragma once

// The text of the general error a call throws, for tests of refusals.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors/exception.h"

namespace tolva::testing {

// The message of the tolva::Exception `call` throws, which must carry the
// general error code; "<no exception>" when it returns.
inline std::string failureOf(std::function<void()> const& call) {
  try {
    call();
  } catch (Exception const& e) {
    EXPECT_EQ(special::toApiCode(e), QX_ERROR_GENERAL);
    return e.what();
  }
  return "<no exception>";
}

}  // namespace tolva::testing
