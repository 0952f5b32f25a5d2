#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tolva {

// A signal string as modules are told what to record: a node path, optionally
// followed by a signal name and operations joined by dots, such as
// /dev1234/demods/0/sample.x.avg. Under /local every word after the path is a
// signal name; elsewhere the words avg, fft, std, pwr, replace, sd and comp are
// operations.
struct PathSignalPair {
  // Parses a whole signal string: the text up to the first dot is the path.
  explicit PathSignalPair(std::string const& signalString);
  // `signalString` holds only the signal name and operations of `path`.
  PathSignalPair(std::string const& path, std::string const& signalString);

  void parseSignalString(std::string const& text, bool withPath);

  // The path, a "." and signalWithOperations; the path alone when that is empty.
  std::string getPathSignal() const;

  std::string path;
  // The signal name ("x"); empty when only operations were given.
  std::string signalBase;
  // The signal name followed by each operation, joined by "." ("x.avg").
  std::string signalWithOperations;
  std::deque<std::string> operations;
};

// The number written at `level` of the path (levels counted from 0, empty
// levels skipped). Throws QXAPIException when the level is missing or is not
// made of decimal digits.
std::uint64_t extractIndexFromPathLevel(std::string const& path, std::uint64_t level);

// The first level that names a device ("dev" in any case and a digit), lower-cased; "" when none does.
std::string extractDeviceFromPath(std::string const& path);

// The level after the device when the path starts with a device level; else "".
std::string extractFeatureFromSignalPath(std::string const& path);

// For a math node /local/math/_dev1234_demods_0_sample:x the source path
// /dev1234/demods/0/sample.x; "" for any other path.
std::string extractMathSourceFromPath(std::string const& path);

}  // namespace tolva
