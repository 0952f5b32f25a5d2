#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::sim {

enum class FaultKind : std::uint8_t {
  none,
  garbage,     // `bytes` seeded random bytes instead of the greeting, or instead of the reply to request `afterRequest`; then close
  stall,       // silent from the start, or after request `afterRequest`; keeps reading
  disconnect,  // close after `bytes` bytes sent, or on request `afterRequest` before its reply
  shortHello,  // the banner without its newline, or 255 of the hello's 256 bytes; then close
  slowReader,  // the server reads `bytes` bytes, and `bytes` more per clock step
  script,      // `script` sent after the greeting (a binary session after the switch line) instead of a session
};

// One misbehaviour of the server, for the next `connections` connections of a
// listener.
struct FaultSpec {
  FaultKind kind = FaultKind::none;
  std::optional<std::uint64_t> afterRequest;  // counted from 1
  std::uint64_t bytes = 0;
  std::uint64_t seed = 0;
  std::vector<std::uint8_t> script;
  std::uint32_t connections = 1;
};

char const* toString(FaultKind kind);

// The faults planned for one listener, handed out one connection at a time.
class FaultPlan {
 public:
  void add(FaultSpec spec);
  // The fault of the connection being accepted, or kind none.
  FaultSpec takeNext();
  void clear();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<FaultSpec> planned_;
};

// Seeded bytes: the same seed and count give the same bytes.
std::vector<std::uint8_t> garbageBytes(std::uint64_t seed, std::uint64_t count);

// "TARGET:KIND[:key=value,...]" as the command line takes it. TARGET is
// "binmsg" or a kernel scope ("qx", "dev1234"); keys: n (connections),
// request, bytes, seed, hex (script bytes). Throws std::invalid_argument.
struct TargetedFault {
  std::string target;
  FaultSpec spec;
};
TargetedFault parseFault(std::string_view text);

}  // namespace tolva::sim
