/*
 * Converts severities to and from text. The array of names is the single source: its index is the
 * numeric value, the lookup map is built from it, and forEachSeverity walks it from trace to
 * fatal. A new severity therefore needs its name at the matching position, and the numeral check
 * below has its own upper bound to keep in step.
 */
#include "base/logging/severity.h"

#include <array>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include <boost/lexical_cast.hpp>

#include "base/utils/never_destroyed.h"

namespace tolva::logging {
namespace {

constexpr std::array<std::string_view, 7> severityNames{"trace", "debug", "info", "status",
                                                         "warning", "error", "fatal"};

std::unordered_map<std::string, Severity> const& severityByName =
    neverDestroyed<std::unordered_map<std::string, Severity>>([] {
      std::unordered_map<std::string, Severity> map;
      map.max_load_factor(1.0F);
      for (std::size_t i = 0; i < severityNames.size(); ++i) {
        map.emplace(std::string(severityNames[i]), static_cast<Severity>(i));
      }
      return map;
    }());

// Compared as a signed number, so that a negative value is rejected before callers turn it into an
// array index.
bool hasName(Severity severity) {
  auto const value = static_cast<std::int32_t>(severity);
  return value >= 0 && value < static_cast<std::int32_t>(severityNames.size());
}

Severity toSeverityFromNumeral(std::string const& word) {
  auto const value = boost::lexical_cast<int>(word);
  if (value < 0 || value > 6) {
    throw std::out_of_range("Severity number is out of the valid range.");
  }
  return static_cast<Severity>(value);
}

// The match is exact: "warning" is found, "Warning" throws.
Severity toSeverityFromName(std::string const& word) {
  auto const it = severityByName.find(word);
  if (it == severityByName.end()) {
    throw std::out_of_range("Unknown severity name.");
  }
  return it->second;
}

}  // namespace

std::string toString(Severity severity) {
  return hasName(severity) ? std::string(severityNames[static_cast<std::size_t>(severity)]) : std::string();
}

std::ostream& operator<<(std::ostream& out, Severity severity) {
  if (hasName(severity)) {
    out << severityNames[static_cast<std::size_t>(severity)];
  }
  return out;
}

std::istream& operator>>(std::istream& in, Severity& severity) {
  try {
    std::string word;
    if (!(in >> word)) {
      in.setstate(std::ios::failbit);
      return in;
    }
    // Length decides the reading, since no name has a single character. "4" gives warning and "7"
    // is out of range, while "12" is looked up as a name and fails. The assignment happens only
    // after a conversion succeeded, which keeps the old value on failure.
    severity = word.size() == 1 ? toSeverityFromNumeral(word) : toSeverityFromName(word);
  } catch (...) {
    // On a stream set to throw on failbit, this call throws std::ios_base::failure to the caller.
    in.setstate(std::ios::failbit);
  }
  return in;
}

void forEachSeverity(std::function<void(Severity, std::string_view)> const& function) {
  for (std::size_t i = 0; i < severityNames.size(); ++i) {
    function(static_cast<Severity>(i), severityNames[i]);
  }
}

}  // namespace tolva::logging
