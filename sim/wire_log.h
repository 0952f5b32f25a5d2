#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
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
//
// Recording takes no memory from the heap once the log has grown to its
// working size: the records live in a ring that is written over in place,
// and the payloads back to back in fixed-size chunks that are reused once
// the records holding them are gone. A server that records a long transfer
// block by block thus costs the same whatever was recorded before it.
class WireLog {
 public:
  explicit WireLog(std::size_t capacity = 100000);
  ~WireLog();
  WireLog(WireLog const&) = delete;
  WireLog& operator=(WireLog const&) = delete;

  void record(WireRecord record);
  // A binary message request: its payload is copied straight into the log.
  void record(std::uint64_t connection, std::string_view listener, Protocol protocol, std::uint16_t type,
              std::uint16_t reference, std::span<std::uint8_t const> payload);

  std::vector<WireRecord> records() const;
  std::size_t size() const;
  std::uint64_t dropped() const;
  void clear();

 private:
  // A record as kept: its payload is `payloadSize` bytes of the chunks from
  // the absolute position `payloadAt`.
  struct Entry {
    std::uint64_t connection = 0;
    std::string listener;
    Protocol protocol = Protocol::binmsg;
    std::uint16_t type = 0;
    std::uint16_t reference = 0;
    std::uint64_t payloadAt = 0;
    std::size_t payloadSize = 0;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kSpareChunks = 4;

  // The slot of the next record; makes room first.
  // A new newest entry with these fields and payload (the caller holds the lock); null when the log keeps
  // nothing, the record counted as dropped.
  Entry* start(std::uint64_t connection, std::string_view listener, Protocol protocol, std::uint16_t type,
               std::uint16_t reference, std::span<std::uint8_t const> payload);
  Entry& push();
  void dropOldest();
  void appendPayload(Entry& entry, std::span<std::uint8_t const> payload);
  void copyPayload(Entry const& entry, std::vector<std::uint8_t>& out) const;
  void releaseChunksBefore(std::uint64_t position);

  mutable std::mutex mutex_;
  std::size_t const capacity_;
  std::vector<Entry> ring_;  // grows to `capacity_` as needed
  std::size_t head_ = 0;     // the oldest record
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
  // Payload bytes: chunk i of `chunks_` holds the absolute positions from
  // (firstChunk_ + i) * kChunk on; `end_` is where the next payload goes.
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint64_t firstChunk_ = 0;
  std::uint64_t end_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

}  // namespace tolva::sim
