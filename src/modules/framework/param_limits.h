#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolva {

// Flags of a module parameter. Modules pass 0, 1, 2 or 4; no other bit has an effect.
using ModuleParamTraits = std::uint32_t;
inline constexpr ModuleParamTraits paramDefault = 0;
// API sets are refused.
inline constexpr ModuleParamTraits paramReadOnly = 2;
// Every set logs a warning that points to the manual.
inline constexpr ModuleParamTraits paramDeprecated = 4;

// Whether two doubles differ by more than 1e-12 relative to `b`, or one of them
// alone is NaN, or one of them alone is infinite. Two NaNs are equal, and so
// are +inf and -inf.
bool significantDifference(double a, double b);

// A number as a stream prints it by default: 6 significant digits for doubles.
std::string formatParamNumber(double value);
std::string formatParamNumber(long value);

// Inclusive bounds of a numeric parameter. Values outside are clamped, never
// refused, with a warning; `minText` and `maxText` replace the standard text of
// that warning (null: "Module parameter %s clamped from %s to %s").
template <class T>
struct ParamLimits {
  T min = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                               : std::numeric_limits<T>::lowest();
  T max = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
  char const* minText = nullptr;
  char const* maxText = nullptr;
  // A kind chosen by number (a trigger type): a value outside is no kind at all and is refused, not clamped.
  bool refuseOutside = false;
  // Values no clamp mends (a NaN, a kind missing between the bounds): the text of the refusal of `value`,
  // which names the parameter `path` and what it takes, or empty for a value the parameter takes. Null: the
  // bounds alone decide.
  std::string (*refusal)(T value, std::string const& path) = nullptr;
  // A quantity the module cannot work with unless it is finite: NaN and the infinities are refused before the
  // clamp (a NaN would pass it), and the parameter keeps its value.
  bool refuseNonFinite = false;

  // One warning line; `text` is a Boost.Format text fed the parameter's path,
  // the requested value and the limit, in that order.
  void logClamping(T limit, T requested, char const* text, std::string const& path) const;

  // The value raised to `min` or lowered to `max`, with the warning; a NaN
  // passes both tests unchanged.
  T clamp(T value, std::string const& path) const {
    if (value < min) {
      logClamping(min, value, minText, path);
      return min;
    }
    if (value > max) {
      logClamping(max, value, maxText, path);
      return max;
    }
    return value;
  }
};

// Text and vector parameters have no bounds.
template <>
struct ParamLimits<std::string> {};
template <class T>
struct ParamLimits<std::vector<T>> {};

void logParamClamping(std::string const& path, std::string const& requested, std::string const& limit,
                      char const* text);
// Throws QXAPIException "Unknown value <v> of the module parameter <path>: it takes <min> to <max>." when
// `limits` refuse values outside and `value` is one, and QXAPIException with the text of `limits.refusal`
// when that refuses `value`.
void checkParamValueKnown(ParamLimits<long> const& limits, long value, std::string const& path);
// Throws what checkParamValueFinite throws, then QXAPIException with the text of `limits.refusal` when that
// refuses `value`.
void checkParamValueKnown(ParamLimits<double> const& limits, double value, std::string const& path);

// The text of a `refusal` that refuses a NaN of a parameter taking `min` to `max`, empty for any other value:
// "The value nan of the module parameter <path> is no number: it takes <min> to <max>."
std::string nanRefusal(double value, std::string const& path, double min, double max);

// The text of a `refusal` that refuses a NaN of a parameter whose infinities are held at its bounds, empty for
// any other value: "The parameter '<name>' must be a finite number.", as checkParamValueFinite says it without
// a range.
std::string nanNumberRefusal(double value, std::string const& name);

// Throws QXAPIException "The parameter '<name>' must be a finite number<range>." when `limits` refuse values
// that are not finite and `value` is one; <range> is " from <min> to <max>", " of at least <min>" or
// " of at most <max>", or nothing where the limits take every finite number. `name` is the path without its
// leading slash.
void checkParamValueFinite(ParamLimits<double> const& limits, double value, std::string const& path);

template <class T>
void ParamLimits<T>::logClamping(T limit, T requested, char const* text, std::string const& path) const {
  logParamClamping(path, formatParamNumber(requested), formatParamNumber(limit), text);
}

}  // namespace tolva
