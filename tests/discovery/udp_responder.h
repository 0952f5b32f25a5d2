#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/wait_until.h"

namespace tolva::testing {

// A peer on 127.0.0.1 that answers every discovery request it receives with a
// fixed script of datagrams, in order, each "$ID" replaced by the request's
// id. It keeps the texts of the requests for the test to inspect.
class UdpResponder {
 public:
  explicit UdpResponder(std::vector<std::string> script, std::uint16_t port = 0)
      : script_(std::move(script)), wake_(eventfd(0, EFD_CLOEXEC)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || wake_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind the test responder");
    }
    // With port 0 the bind picked a free port, so the real one has to be asked for.
    socklen_t size = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the descriptors that run() uses are ready.
    thread_ = std::thread([this] { run(); });
  }

  ~UdpResponder() {
    // An eventfd takes a value of 8 bytes, and any count above zero makes it readable. The thread
    // is joined before the descriptors close, as it may still be using them.
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(wake_, &one, sizeof(one));
    thread_.join();
    ::close(socket_);
    ::close(wake_);
  }

  std::uint16_t port() const { return port_; }

  // Blocks until `count` requests have arrived (testing::kPatience at most).
  std::vector<std::string> requests(std::size_t count = 0) const {
    std::unique_lock lock(mutex_);
    // After a timeout this returns what has arrived, perhaps fewer than `count`, so callers check
    // the size. A count of 0 returns at once.
    arrived_.wait_for(lock, testing::kPatience, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void run() {
    std::vector<char> buffer(65536);
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
      sockaddr_in sender{};
      socklen_t size = sizeof(sender);
      auto const length =
          ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &size);
      if (length < 0) {
        continue;
      }
      std::string const text(buffer.data(), static_cast<std::size_t>(length));
      std::string id;
      // A text without a readable id is still answered and recorded; "$ID" is then replaced by
      // nothing.
      try {
        id = std::string(boost::json::parse(text).as_object().at("id").as_string());
      } catch (std::exception const&) {
      }
      // A copy, so that script_ keeps its placeholders for the next request.
      for (auto datagram : script_) {
        // The search goes on behind the inserted id, so an id that itself contained "$ID" would
        // not be expanded without end.
        for (auto at = datagram.find("$ID"); at != std::string::npos; at = datagram.find("$ID", at + id.size())) {
          datagram.replace(at, 3, id);
        }
        ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), size);
      }
      // Stored only after the replies are sent: once requests(n) sees a request, its answers have
      // already been handed to the socket.
      std::lock_guard lock(mutex_);
      requests_.push_back(text);
      arrived_.notify_all();
    }
  }

  std::vector<std::string> script_;
  int wake_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tolva::testing
