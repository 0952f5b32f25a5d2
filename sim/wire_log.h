#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolva::sim {

enum class Protocol : std::uint8_t { binmsg, kernel, orchestrator };

// One request as the server received it.
struct WireRecord {
  std::uint64_t connection = 0;
  std::string listener;  // "binmsg", "orchestrator", or a kernel's scope: "qx", "dev1234"
  Protocol protocol = Protocol::binmsg;
  // Binary message requests; the bytes of an HTTP request as they came.
  std::uint16_t type = 0;
  std::uint16_t reference = 0;
  std::vector<std::uint8_t> payload;
  // Session and orchestrator calls: the method and its fields as text, in
  // declaration order. An HTTP request is method "http" with its "method",
  // "target" and "upgrade".
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string const& name) const;  // "" when absent
};

// What clients sent, for tests to read back. Safe from any thread; keeps the
// newest `capacity` records.
class WireLog {
 public:
  explicit WireLog(std::size_t capacity = 100000) : capacity_(capacity) {}

  void record(WireRecord record);
  std::vector<WireRecord> records() const;
  std::size_t size() const;
  std::uint64_t dropped() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<WireRecord> records_;
  std::uint64_t dropped_ = 0;
};

}  // namespace tolva::sim
