#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "base/paths/node_path.h"

namespace tolva {

// A node path below the device level ("oscs/0/freq", "demods/1/order"): the sweep works on several devices
// with the same settings and adds the device only when it reads or writes a node. Built from an absolute or a
// relative path; neither lower-cased nor validated otherwise.
class RelativePath {
 public:
  RelativePath() = default;
  explicit RelativePath(std::string path);

  std::string const& toString() const { return path_; }

  friend bool operator==(RelativePath const& a, RelativePath const& b) = default;
  friend std::strong_ordering operator<=>(RelativePath const& a, RelativePath const& b) = default;

 private:
  std::string path_;
};

namespace detail {
// The demodulator index of a demodulator sample path "/devN/demods/D/sample" (one digit), case ignored.
std::optional<uint64_t> getDemodulatorIndex(NodePath const& path);
}  // namespace detail

// The three kinds of device path that the sweep both builds and recognises. Indexes are single decimal
// digits; `make` does not check the index text it is given, `match` answers nothing for a path of another
// kind.
struct OscillatorFrequencyPath {
  static RelativePath make(std::string const& index);
  // "oscs/D/freq", case ignored.
  static std::optional<uint32_t> match(RelativePath const& path);
};

struct CenterFrequencyPath {
  static RelativePath make(std::string const& index);
  // "synthesizers/D/centerfreq", case kept.
  static std::optional<uint32_t> match(RelativePath const& path);
};

struct RfModePath {
  enum Signal : int { Input = 0, Output = 1 };
  // Throws Exception "Unknown RF mode signal." for a signal other than Input and Output.
  static RelativePath make(Signal signal, std::string const& index);
  // "sigins/D/rfpath" or "sigouts/D/rfpath", case kept; the index only, not the side.
  static std::optional<uint32_t> match(RelativePath const& path);
};

}  // namespace tolva
