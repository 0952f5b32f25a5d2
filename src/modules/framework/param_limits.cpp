/*
 * Compares, prints and checks the numbers given to module parameters, keeping no state between
 * calls. A value is either accepted silently or refused by throwing QXAPIException; clamping only
 * gets its warning line from here. Both checkParamValueKnown overloads end in checkRefusal, which
 * throws whatever text the limits' own callback returns, and nanRefusal and nanNumberRefusal build
 * texts of that form.
 */
#include "modules/framework/param_limits.h"

#include <cmath>
#include <locale>
#include <sstream>

#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

bool significantDifference(double a, double b) {
  // The tolerance scales with `b`: about 1e-9 for 1000, but zero for 0, where any nonzero `a`
  // differs. A NaN on either side makes this comparison false, hence the next test.
  if (std::abs(a - b) > std::abs(b) * 1e-12) return true;
  if (std::isnan(a) != std::isnan(b)) return true;
  // Needed for 1 against infinity: the difference and the tolerance are then both infinite, so the
  // first test does not fire.
  return std::isinf(a) != std::isinf(b);
}

namespace {

template <class T>
std::string streamed(T value) {
  std::ostringstream out;
  // Keeps messages independent of the global locale, which could print 65536 with group separators
  // or use a decimal comma.
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

}  // namespace

std::string formatParamNumber(double value) { return streamed(value); }
std::string formatParamNumber(long value) { return streamed(value); }

void logParamClamping(std::string const& path, std::string const& requested, std::string const& limit,
                      char const* text) {
  // A text of the module's own with fewer or more placeholders is no error:
  // surplus arguments are dropped and missing ones stay empty.
  boost::format format(text ? text : "Module parameter %s clamped from %s to %s");
  format.exceptions(boost::io::no_error_bits);
  format % path % requested % limit;
  TOLVA_LOG(warning) << format.str();
}

namespace {

template <class T>
void checkRefusal(ParamLimits<T> const& limits, T value, std::string const& path) {
  if (limits.refusal == nullptr) return;
  if (std::string const text = limits.refusal(value, path); !text.empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException(text));
  }
}

}  // namespace

void checkParamValueKnown(ParamLimits<long> const& limits, long value, std::string const& path) {
  if (limits.refuseOutside && (value < limits.min || value > limits.max)) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unknown value " + formatParamNumber(value) + " of the module parameter " +
                                         path + ": it takes " + formatParamNumber(limits.min) + " to " +
                                         formatParamNumber(limits.max) + "."));
  }
  checkRefusal(limits, value, path);
}

void checkParamValueKnown(ParamLimits<double> const& limits, double value, std::string const& path) {
  // Runs first, so a NaN refused by both checks gets the finite-number text, and the callback then
  // sees only finite values if `refuseNonFinite` is set.
  checkParamValueFinite(limits, value, path);
  checkRefusal(limits, value, path);
}

std::string nanRefusal(double value, std::string const& path, double min, double max) {
  if (!std::isnan(value)) return {};
  return "The value nan of the module parameter " + path + " is no number: it takes " + formatParamNumber(min) +
         " to " + formatParamNumber(max) + ".";
}

namespace {

// `range` brings its own leading space, so an empty one leaves no gap before the full stop.
std::string finiteNumberText(std::string const& name, std::string const& range) {
  return "The parameter '" + name + "' must be a finite number" + range + ".";
}

}  // namespace

std::string nanNumberRefusal(double value, std::string const& name) {
  return std::isnan(value) ? finiteNumberText(name, "") : std::string();
}

void checkParamValueFinite(ParamLimits<double> const& limits, double value, std::string const& path) {
  if (!limits.refuseNonFinite || std::isfinite(value)) return;
  // An infinite bound, the default, or the type's own extreme counts as no bound: 0 to infinity
  // gives " of at least 0".
  bool const bounded = limits.min > std::numeric_limits<double>::lowest();
  bool const capped = limits.max < std::numeric_limits<double>::max();
  std::string range;
  if (bounded && capped) {
    range = " from " + formatParamNumber(limits.min) + " to " + formatParamNumber(limits.max);
  } else if (bounded) {
    range = " of at least " + formatParamNumber(limits.min);
  } else if (capped) {
    range = " of at most " + formatParamNumber(limits.max);
  }
  std::string const name = path.starts_with('/') ? path.substr(1) : path;
  BOOST_THROW_EXCEPTION(QXAPIException(finiteNumberText(name, range)));
}

}  // namespace tolva
