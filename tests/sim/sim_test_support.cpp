/*
 * Wraps a blocking stream socket for the tests, either connected to a loopback port or adopted
 * from a descriptor. Both ways set the receive timeout that keeps a blocking read from waiting
 * forever. Reads return what they have when recv reports an end, an error or a timeout, so callers
 * must compare the bytes they get.
 */
#include "sim_test_support.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/wait_until.h"

namespace tolva::sim::test {

TestSocket::TestSocket(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  timeval timeout{testing::kPatience.count(), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run when a constructor throws, so the descriptor has to be closed
  // here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to port " + std::to_string(port));
  }
}

TestSocket TestSocket::adopt(int fd) {
  TestSocket out;
  out.fd_ = fd;
  timeval timeout{testing::kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return out;
}

TestSocket::~TestSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void TestSocket::send(std::string const& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A send may take only part of the bytes, hence the loop.
    auto const n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    done += static_cast<std::size_t>(n);
  }
}

std::string TestSocket::read(std::size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    // Never asks for more than is still wanted, so later bytes stay for the next read.
    auto const got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string TestSocket::readUntilEof() {
  std::string out;
  char buffer[4096];
  while (true) {
    auto const got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string TestSocket::readAvailable() {
  std::string out;
  char buffer[4096];
  while (true) {
    auto const got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

void TestSocket::closeWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace tolva::sim::test
