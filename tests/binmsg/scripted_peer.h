/*
 * Turns typed values into protocol blocks and exchanges them with the code under test over a real
 * loopback connection. Payload collects the body, frame() puts the 12-byte header before it, and
 * PeerSocket sends the result or takes incoming blocks apart by the same layout. ScriptedPeer
 * listens from its constructor on, so a test reads port(), calls run() and then connects; after
 * join() it may look at failure() and at whatever the script stored.
 */
#pragma once

// A hand-driven peer of the binary protocol for unit tests: a TCP listener on
// 127.0.0.1 whose accepted socket a test script drives from its own thread,
// with blocking reads and writes of raw bytes and framed blocks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/utils/clock.h"
#include "support/manual_clock.h"
#include "tolva/qx_records.h"

namespace tolva::testing {

inline bool contains(std::vector<std::string> const& lines, std::string const& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A zeroed event record, as a caller allocates one for polling.
inline std::unique_ptr<QXEvent> newEvent() {
  auto event = std::make_unique<QXEvent>();
  std::memset(event.get(), 0, sizeof(QXEvent));
  return event;
}

struct Block {
  std::uint16_t type = 0;
  std::uint16_t reference = 0;
  std::vector<std::uint8_t> payload;
};

// Builds payloads the way the protocol lays them out (little-endian).
class Payload {
 public:
  // Appends the value's bytes as they lie in memory, which is little-endian only on a
  // little-endian host. The argument's type sets the width: std::uint16_t{0} adds two bytes, a
  // plain 0 adds four.
  template <class T>
  Payload& put(T value) {
    auto const* p = reinterpret_cast<std::uint8_t const*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
    return *this;
  }
  Payload& str(std::string const& text) {
    // The length takes 16 bits and no terminator follows, so "abc" becomes 03 00 61 62 63. Text
    // must stay within 65535 bytes.
    put(static_cast<std::uint16_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Payload& raw(std::string const& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Payload& raw(std::vector<std::uint8_t> const& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  std::vector<std::uint8_t> const& bytes() const { return bytes_; }
  operator std::vector<std::uint8_t> const&() const { return bytes_; }  // NOLINT

 private:
  std::vector<std::uint8_t> bytes_;
};

// A value message payload: value type, count, path, values.
inline Payload valuePayload(std::uint16_t valueType, std::uint32_t count, std::string const& path) {
  // Writes only the part before the values; the caller appends as many as count announces.
  Payload p;
  p.put(valueType).put(count).str(path);
  return p;
}

inline std::vector<std::uint8_t> frame(std::uint16_t type, std::uint16_t reference,
                                       std::vector<std::uint8_t> const& payload) {
  std::vector<std::uint8_t> out;
  auto put = [&](auto v) {
    auto const* p = reinterpret_cast<std::uint8_t const*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  };
  put(type);
  put(std::uint16_t{0});
  // The length field counts the header too: a payload of 3 bytes gives 15.
  put(static_cast<std::uint32_t>(payload.size() + 12));
  put(reference);
  put(std::uint16_t{0});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Owns the descriptor and closes it once, hence no copies. A script may close() early to end the
// connection; the destructor then does nothing.
class PeerSocket {
 public:
  explicit PeerSocket(int fd) : fd_(fd) {}
  ~PeerSocket() { close(); }
  PeerSocket(PeerSocket const&) = delete;
  PeerSocket& operator=(PeerSocket const&) = delete;

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd() const { return fd_; }

  void send(std::vector<std::uint8_t> const& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns
      // a connection closed by the client into an error return instead of a SIGPIPE that would end
      // the test process.
      auto const n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("peer send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void send(std::string const& text) { send(std::vector<std::uint8_t>(text.begin(), text.end())); }
  void sendBlock(std::uint16_t type, std::uint16_t reference, std::vector<std::uint8_t> const& payload = {}) {
    send(frame(type, reference, payload));
  }

  // Reads exactly n bytes; false on end of stream.
  bool readExact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      auto const r = ::recv(fd_, out + done, n - done, 0);
      // An error counts as end of stream as well; bytes read before it are already in out.
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }
  std::optional<std::string> readLine() {
    std::string line;
    char c = 0;
    while (true) {
      // Reads byte by byte so that nothing behind the newline is consumed and a block following
      // the line can still be read. The newline stays in the result.
      auto const r = ::recv(fd_, &c, 1, 0);
      if (r <= 0) return std::nullopt;
      line.push_back(c);
      if (c == '\n') return line;
    }
  }
  std::optional<Block> readBlock() {
    std::uint8_t header[12];
    if (!readExact(header, 12)) return std::nullopt;
    Block block;
    std::uint32_t length = 0;
    std::memcpy(&block.type, header, 2);
    std::memcpy(&length, header + 4, 4);
    std::memcpy(&block.reference, header + 8, 2);
    // Undoes the sum made in frame(): a length of 15 leaves 3 payload bytes. The length received
    // must be at least 12.
    block.payload.resize(length - 12);
    if (!readExact(block.payload.data(), block.payload.size())) return std::nullopt;
    return block;
  }

 private:
  int fd_;
};

// Listens on 127.0.0.1, port chosen by the system; run() accepts one
// connection and hands it to the script on a thread of its own.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which getsockname reads back below. As the socket
    // listens already, a client can connect before the script thread reaches accept.
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 4) != 0) {
      throw std::runtime_error("peer listen failed");
    }
    socklen_t size = sizeof(address);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedPeer() {
    // The thread still uses the listening socket, so it has to end first. This waits until the
    // script returns, and for a client if none has connected yet.
    join();
    ::close(listenFd_);
  }

  std::uint16_t port() const { return port_; }

  void run(std::function<void(PeerSocket&)> script) {
    // Assigning to a thread that is still joinable terminates the program, so join() must come
    // before another run().
    thread_ = std::thread([this, script = std::move(script)] {
      int const fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      // Lives as long as the script: once that returns, the connection closes. A script that must
      // keep it open waits, for instance in readBlock().
      PeerSocket socket(fd);
      try {
        script(socket);
      } catch (std::exception const& e) {
        // An exception leaving the thread would terminate the process, so its text is kept for the
        // test to check.
        failure_ = e.what();
      }
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Written by the script thread without a lock, so read it only after join(). Empty means that no
  // exception was caught.
  std::string const& failure() const { return failure_; }

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string failure_;
};

}  // namespace tolva::testing
