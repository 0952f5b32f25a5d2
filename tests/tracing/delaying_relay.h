#pragma once

// A TCP relay on 127.0.0.1 in front of a server on the same host: what the
// server sends reaches the client `delay` late, as over a slow link; what the
// client sends goes on at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolva::testing {

class DelayingRelay {
 public:
  DelayingRelay(int serverPort, std::chrono::milliseconds delay) : serverPort_(serverPort), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("DelayingRelay: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~DelayingRelay() {
    stopping_ = true;
    // Ends the accept, then every read under way.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : pumps_) thread.join();
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
  }

  DelayingRelay(DelayingRelay const&) = delete;
  DelayingRelay& operator=(DelayingRelay const&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  void acceptLoop() {
    while (!stopping_) {
      int const client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int const server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in const address = loopback(serverPort_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      if (stopping_ || ::connect(server, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      pumps_.emplace_back([client, server] { pump(client, server, std::chrono::milliseconds::zero()); });
      pumps_.emplace_back([this, client, server] { pump(server, client, delay_); });
    }
  }

  // Passes each chunk on `delay` after it was read, until either side ends.
  static void pump(int from, int to, std::chrono::milliseconds delay) {
    char buffer[16384];
    for (;;) {
      auto const n = ::read(from, buffer, sizeof(buffer));
      if (n <= 0) break;
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
      if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int const serverPort_;
  std::chrono::milliseconds const delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Touched by the accept thread only, until the destructor has joined it.
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace tolva::testing
