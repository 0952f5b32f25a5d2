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
  lookup,      // the orchestrator answers the next `connections` kernel lookups by `lookup`
};

// How the orchestrator answers one kernel lookup in place of its plain answer.
// Members left at their defaults keep what the plain answer would say.
struct LookupScript {
  enum class Body : std::uint8_t { result, none, garbage };

  std::optional<std::uint16_t> errorCode;  // an orchestrator error of this code (any number)
  std::string message;                     // the error's message
  bool nullResult = false;                 // RPC: results without a result; HTTP: 200 with an empty body
  std::optional<std::uint32_t> uidBytes;   // the descriptor's uid cut or padded to this many bytes
  std::optional<std::uint16_t> protocol;   // the descriptor's wire protocol as a raw number
  std::optional<std::uint16_t> port;       // the descriptor's port
  // HTTP only.
  bool refuseUpgrade = false;              // 200 with the descriptor where 101 would switch
  std::optional<unsigned> status;          // this status code with the plain headers of its kind
  Body body = Body::result;                // what a 200 or error status carries
  // Applied last, in order: a value replaces the header of that name (or adds
  // it), no value drops it.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
};

// One misbehaviour of the server, for the next `connections` connections of a
// listener.
struct FaultSpec {
  FaultKind kind = FaultKind::none;
  std::optional<std::uint64_t> afterRequest;  // counted from 1
  std::uint64_t bytes = 0;
  std::uint64_t seed = 0;
  std::vector<std::uint8_t> script;
  LookupScript lookup;
  std::uint32_t connections = 1;
};

char const* toString(FaultKind kind);

// The faults planned for one listener, handed out one connection at a time;
// lookup scripts are handed out one kernel lookup at a time, apart from the
// connection faults.
class FaultPlan {
 public:
  void add(FaultSpec spec);
  // The fault of the connection being accepted, or kind none.
  FaultSpec takeNext();
  // The fault of a connection that takes over a socket upgraded over HTTP and
  // so sends no greeting: the next one when it acts after the greeting (a
  // stall, a disconnect, a slow reader, garbage in place of a reply), else
  // kind none, the fault staying planned for a connection that greets.
  FaultSpec takeNextWithoutGreeting();
  // The script of the lookup being answered, if one is planned.
  std::optional<LookupScript> takeLookup();
  void clear();
  bool empty() const;

 private:
  static FaultSpec takeFrom(std::deque<FaultSpec>& queue);

  mutable std::mutex mutex_;
  std::deque<FaultSpec> planned_;
  std::deque<FaultSpec> lookups_;
};

// Seeded bytes: the same seed and count give the same bytes.
std::vector<std::uint8_t> garbageBytes(std::uint64_t seed, std::uint64_t count);

// "TARGET:KIND[:key=value,...]" as the command line takes it. TARGET is
// "binmsg", "orchestrator" or a kernel scope ("qx", "dev1234"); keys: n
// (connections, or lookups), request, bytes, seed, hex (script bytes); of a
// lookup: code, message, null (1), uid (bytes), protocol, port, upgrade (0
// refuses it), status, body (result, none, garbage), header (Name:Value, or
// Name alone to drop it; repeatable). Throws std::invalid_argument.
struct TargetedFault {
  std::string target;
  FaultSpec spec;
};
TargetedFault parseFault(std::string_view text);

}  // namespace tolva::sim
