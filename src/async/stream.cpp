/*
 * Bridges kj's streams and addresses with asio's address types. An outgoing connection resolves
 * its host through asio, turns the endpoint into a kj address by way of a raw sockaddr, then
 * connects on the event loop. Connecting, reading and writing report I/O failures inside their
 * result, whereas the address conversions throw on a family other than IPv4 or IPv6, and handing
 * over a descriptor answers with an empty optional.
 */
#include "async/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "base/errors/qx_io_exceptions.h"
#include "base/logging/log_record.h"

namespace tolva::kj_asio {
namespace {

// Resolves synchronously: the calling thread, and an event loop running on it, stands still until
// the lookup ends. That is also why the local io_context is never run. An error and an empty
// answer look the same to the caller.
std::optional<boost::asio::ip::tcp::endpoint> resolveFirstIpv4(std::string const& host, std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code error;
  auto const results = resolver.resolve(boost::asio::ip::tcp::v4(), host, std::to_string(port),
                                        boost::asio::ip::resolver_base::all_matching, error);
  if (error || results.empty()) {
    return std::nullopt;
  }
  return results.begin()->endpoint();
}

QXIOConnectionResetException connectionIssue(kj::Exception const& e) {
  return QXIOConnectionResetException("Issues connecting to the server: " + std::string(e.getDescription().cStr()));
}

// Both branches return a result, so a kj failure ends here as a value and does not travel on as a
// rejection.
Hopefully<void> mapStreamFailure(kj::Promise<void>&& io) {
  return Hopefully<void>(io.then([]() { return utils::ts::ok(); },
                                 [](kj::Exception&& e) { return utils::ts::wrapException(connectionIssue(e)); }));
}

}  // namespace

Hopefully<kj::Own<kj::AsyncIoStream>> connect(kj::Network& network, kj::StringPtr host, std::uint16_t port) {
  using Result = utils::ts::ExceptionOr<kj::Own<kj::AsyncIoStream>>;
  // Copied because `host` is only borrowed, while the failure handler below may need the text
  // after this function has returned.
  std::string const hostText(host.cStr());
  auto const endpoint = resolveFirstIpv4(hostText, port);
  if (!endpoint) {
    return utils::ts::wrapException(QXIOException("Unable to resolve server address '" + hostText + "'"));
  }
  auto address = convertAddress(network, *endpoint);
  // The address has to outlive the connection attempt, so the promise takes ownership of it.
  auto connecting = address->connect().attach(kj::mv(address));
  return Hopefully<kj::Own<kj::AsyncIoStream>>(connecting.then(
      [](kj::Own<kj::AsyncIoStream>&& stream) { return Result(kj::mv(stream)); },
      [hostText, port](kj::Exception&&) {
        // Whatever made the attempt fail, the caller gets this one message; kj's own description
        // is not passed on.
        return Result(std::make_exception_ptr(QXIOConnectionResetException(
            "Connection failed due to inaccessible port " + std::to_string(port) + " on host '" + hostText + "'.")));
      }));
}

// The buffer is borrowed: it must stay in place until the result settles, since bytes arrive after
// this returns.
Hopefully<void> read(kj::AsyncInputStream& stream, kj::ArrayPtr<unsigned char> buffer) {
  return mapStreamFailure(stream.read(buffer.begin(), buffer.size()));
}

Hopefully<void> write(kj::AsyncOutputStream& stream, kj::ArrayPtr<unsigned char const> data) {
  return mapStreamFailure(stream.write(data.begin(), data.size()));
}

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, boost::asio::ip::address const& address,
                                           std::uint16_t port) {
  if (address.is_v6()) {
    sockaddr_in6 raw{};
    raw.sin6_family = AF_INET6;
    // The port needs swapping to network order, so 443 (0x01BB) is stored as the bytes 01 BB. The
    // address bytes copied below are in that order already: ::1 is fifteen zero bytes and then 01.
    raw.sin6_port = htons(port);
    auto const bytes = address.to_v6().to_bytes();
    std::memcpy(&raw.sin6_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&raw, sizeof(raw));
  }
  if (address.is_v4()) {
    sockaddr_in raw{};
    raw.sin_family = AF_INET;
    raw.sin_port = htons(port);
    auto const bytes = address.to_v4().to_bytes();
    std::memcpy(&raw.sin_addr, bytes.data(), bytes.size());
    return network.getSockaddr(&raw, sizeof(raw));
  }
  BOOST_THROW_EXCEPTION(Exception("Unsupported address family (" + address.to_string() + ")"));
}

kj::Own<kj::NetworkAddress> convertAddress(kj::Network& network, boost::asio::ip::tcp::endpoint const& endpoint) {
  return convertAddress(network, endpoint.address(), endpoint.port());
}

// The family decides how much is read, so the memory behind `address` must hold a whole
// sockaddr_in6 or sockaddr_in. Copying it out avoids reading through a pointer of another type.
boost::asio::ip::tcp::endpoint convertAddress(sockaddr const* address) {
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 raw{};
    std::memcpy(&raw, address, sizeof(raw));
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &raw.sin6_addr, bytes.size());
    return {boost::asio::ip::address_v6(bytes), ntohs(raw.sin6_port)};
  }
  if (address->sa_family == AF_INET) {
    sockaddr_in raw{};
    std::memcpy(&raw, address, sizeof(raw));
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &raw.sin_addr, bytes.size());
    return {boost::asio::ip::address_v4(bytes), ntohs(raw.sin_port)};
  }
  BOOST_THROW_EXCEPTION(Exception("Unsupported address family"));
}

boost::asio::ip::tcp::endpoint getBindEndpoint(kj::ConnectionReceiver& receiver) {
  // Large enough for either family, so the conversion can read the full structure its family calls
  // for.
  sockaddr_storage raw{};
  kj::uint length = sizeof(raw);
  receiver.getsockname(reinterpret_cast<sockaddr*>(&raw), &length);
  return convertAddress(reinterpret_cast<sockaddr const*>(&raw));
}

boost::asio::ip::tcp::endpoint getPeerEndpoint(kj::AsyncIoStream& stream) {
  sockaddr_storage raw{};
  kj::uint length = sizeof(raw);
  stream.getpeername(reinterpret_cast<sockaddr*>(&raw), &length);
  return convertAddress(reinterpret_cast<sockaddr const*>(&raw));
}

std::optional<kj::AutoCloseFd> duplicateFdAndCloseOriginal(kj::Own<kj::AsyncIoStream>&& stream) {
  KJ_IF_MAYBE(fd, stream->getFd()) {
    // Both descriptors refer to the same open socket, so closing the original below does not end
    // the connection. They share status flags too: a socket set non-blocking stays so for the
    // receiver.
    int const duplicate = ::dup(*fd);
    if (duplicate < 0) {
      TOLVA_LOG(warning) << "Creation of duplicated socket failed.";
      return std::nullopt;
    }
    kj::AutoCloseFd owned(duplicate);
    // Only now, with the duplicate owned, may the original go.
    stream = nullptr;
    return owned;
  }
  TOLVA_LOG(debug) << "Fd cannot be duplicated. Stream is not backed by a file descriptor.";
  return std::nullopt;
}

}  // namespace tolva::kj_asio
