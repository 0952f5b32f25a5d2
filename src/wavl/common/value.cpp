/*
 * Converts and compares values that carry a type tag beside a variant. Each method switches on the
 * tag and takes the matching alternative with boost::get, which throws if the two disagree, so
 * they must change together. The tag none has no conversion and ends in a ValueException.
 */
#include "wavl/common/value.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <boost/numeric/conversion/cast.hpp>
#include <boost/throw_exception.hpp>

namespace tolva {
namespace {

// An absolute tolerance: from 1.0 upwards neighbouring doubles are at least this far apart, so
// there only identical values compare equal.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52

[[noreturn]] void throwUnknown(char const* what) {
  BOOST_THROW_EXCEPTION(ValueException(std::string("unknown value type detected in ") + what));
}

int doubleToInt(double v) {
  // The bounds lie one beyond the int range because the cast truncates: -2147483648.5 still gives
  // -2147483648.
  if (v > -2147483649.0 && v < 2147483648.0) {
    return static_cast<int>(v);
  }
  if (v >= 2147483648.0) {
    // Values that fit 32 unsigned bits are taken as such: a register word.
    return static_cast<int>(boost::numeric_cast<std::uint32_t>(v));
  }
  // A NaN fails both comparisons above and would also slip through numeric_cast's range checks.
  if (std::isnan(v)) {
    boost::throw_exception(boost::numeric::bad_numeric_cast());
  }
  return boost::numeric_cast<int>(v);  // throws negative_overflow
}

}  // namespace

int Value::toInt() const {
  switch (type) {
    case integer:
      return boost::get<int>(value);
    case boolean:
      return boost::get<bool>(value) ? 1 : 0;
    case real:
      return doubleToInt(boost::get<double>(value));
    case string:
      // Keeps the low 32 bits, in decimal only. Trailing text is ignored, so "12abc" gives 12;
      // text without a leading number throws std::invalid_argument.
      return static_cast<int>(static_cast<std::uint32_t>(std::stol(boost::get<std::string>(value))));
    case none:
      break;
  }
  throwUnknown("toInt conversion");
}

double Value::toDouble() const {
  switch (type) {
    case integer:
      return boost::get<int>(value);
    case boolean:
      return boost::get<bool>(value) ? 1.0 : 0.0;
    case real:
      return boost::get<double>(value);
    case string:
      return std::stod(boost::get<std::string>(value));
    case none:
      break;
  }
  throwUnknown("toDouble conversion");
}

bool Value::toBool() const {
  switch (type) {
    case integer:
      return boost::get<int>(value) != 0;
    case boolean:
      return boost::get<bool>(value);
    case real:
      // 1e-17 counts as false, and so does a NaN.
      return std::fabs(boost::get<double>(value)) >= kEpsilon;
    case string:
      // Exact match: "1" and "True" give false.
      return boost::get<std::string>(value) == "true";
    case none:
      break;
  }
  throwUnknown("toBool conversion");
}

std::string Value::toString() const {
  switch (type) {
    case integer:
      return std::to_string(boost::get<int>(value));
    case boolean:
      return boost::get<bool>(value) ? "1" : "0";
    case real: {
      double const v = boost::get<double>(value);
      // The largest double takes 309 digits before the point.
      char text[400];
      // Six decimals are kept, so 1e-7 prints as "0.000000".
      std::snprintf(text, sizeof text, "%f", v);
      return text;
    }
    case string:
      return boost::get<std::string>(value);
    case none:
      break;
  }
  throwUnknown("toString conversion");
}

bool Value::operator==(Value const& other) const {
  // Nothing is converted first: integer 1 and real 1.0 differ.
  if (type != other.type) {
    return false;
  }
  switch (type) {
    case integer:
      return boost::get<int>(value) == boost::get<int>(other.value);
    case boolean:
      return boost::get<bool>(value) == boost::get<bool>(other.value);
    case real:
      return std::fabs(boost::get<double>(value) - boost::get<double>(other.value)) < kEpsilon;
    case string:
      return boost::get<std::string>(value) == boost::get<std::string>(other.value);
    case none:
      break;
  }
  throwUnknown("comparison");
}

}  // namespace tolva
