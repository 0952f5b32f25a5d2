#pragma once

#include <cstdint>
#include <string>

namespace tolva::sim::test {

// A plain blocking client socket on 127.0.0.1. Reads give up after
// testing::kPatience so that a broken server fails the test instead of
// hanging it.
class TestSocket {
 public:
  explicit TestSocket(std::uint16_t port);
  // Takes over a connected socket.
  static TestSocket adopt(int fd);
  ~TestSocket();
  TestSocket(TestSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TestSocket(TestSocket const&) = delete;
  TestSocket& operator=(TestSocket const&) = delete;

  void send(std::string const& bytes);
  // Exactly n bytes, or fewer when the peer closes first.
  std::string read(std::size_t n);
  std::string readUntilEof();
  // Bytes that have arrived by now, without waiting.
  std::string readAvailable();
  void closeWrite();

 private:
  TestSocket() = default;
  int fd_ = -1;
};

}  // namespace tolva::sim::test
