#pragma once

#include <cstdint>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::detail {

// The order in which a sweep visits its grid points; the values are those of "scan".
enum class SweepScan : std::int64_t { sequential = 0, binary = 1, bidirectional = 2, reverse = 3 };

// How the grid points lie between start and stop; the values are those of "xmapping".
enum class SweepXMapping : std::int64_t { linear = 0, logarithmic = 1 };

// The scan a "scan" number names. The parameter clamps what it takes into the enumerators; a number outside
// is refused with QXAPIException "Unknown scan.".
inline SweepScan toSweepScan(std::int64_t value) {
  if (value < 0 || value > static_cast<std::int64_t>(SweepScan::reverse)) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unknown " + std::string("scan") + "."));
  }
  return static_cast<SweepScan>(value);
}

// The mapping an "xmapping" number names. The parameter clamps what it takes into the enumerators; a number
// outside is refused with QXAPIException "Unknown xmapping.".
inline SweepXMapping toSweepXMapping(std::int64_t value) {
  if (value < 0 || value > static_cast<std::int64_t>(SweepXMapping::logarithmic)) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unknown " + std::string("xmapping") + "."));
  }
  return static_cast<SweepXMapping>(value);
}

}  // namespace tolva::detail
