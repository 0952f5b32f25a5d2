#pragma once

// The text of the error a call throws, for tests of refusals.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "base/errors/exception.h"

namespace tolva::testing {

// The message of the exception `call` throws; "<no exception>" when it returns.
template <class Call>
std::string failureOf(Call&& call) {
  try {
    call();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "<no exception>";
}

// As failureOf, for an exception that must be of the type `Expected`: another one comes back as
// "<another exception: ...>".
template <class Expected, class Call>
std::string failureOfType(Call&& call) {
  try {
    call();
  } catch (Expected const& e) {
    return e.what();
  } catch (std::exception const& e) {
    return std::string("<another exception: ") + e.what() + ">";
  }
  return "<no exception>";
}

// As failureOf, for a tolva::Exception that must carry the general error code.
inline std::string generalFailureOf(std::function<void()> const& call) {
  try {
    call();
  } catch (Exception const& e) {
    EXPECT_EQ(special::toApiCode(e), QX_ERROR_GENERAL);
    return e.what();
  }
  return "<no exception>";
}

}  // namespace tolva::testing
