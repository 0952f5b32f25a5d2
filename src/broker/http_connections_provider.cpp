/*
 * Finds the kernel for a destination with an HTTP GET that asks the data server to turn the same
 * socket into a kernel connection. One heap object holds a lookup's state and lives as long as its
 * promise: it connects if no stream was given, reads the server's hello, sends the request and
 * reads the response head. Status 101 hands the socket to the connection factory, 200 gives a
 * descriptor for a second connection, and other statuses end in an exception. The order is fixed,
 * since each read goes on where the last one left the stream.
 */
#include "broker/http_connections_provider.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <boost/uuid/string_generator.hpp>
#include <capnp/serialize.h>
#include <kj/compat/url.h>
#include <kj/debug.h>

#include "async/stream.h"
#include "base/logging/log_record.h"
#include "broker/http_error.h"
#include "broker/http_exchange.h"
#include "connection/precise_timeout.h"

namespace tolva {

namespace {

namespace beast_http = boost::beast::http;

constexpr std::size_t helloSize = 256;

// The tags make distinct types of alternatives that share std::monostate, so holds_alternative and
// get_if can pick one by type.
struct CapnpTag {};
struct BinmsgTag {};
struct UnsupportedTag {};
struct UnspecifiedTag {};
using Capnp = utils::TypedValue<std::monostate, CapnpTag>;
using Binmsg = utils::TypedValue<std::monostate, BinmsgTag>;
using Unsupported = utils::TypedValue<std::string, UnsupportedTag>;
using Unspecified = utils::TypedValue<std::monostate, UnspecifiedTag>;

// What one response's headers say.
struct ParsedHeaders {
  std::variant<Capnp, Binmsg, Unsupported, Unspecified> upgradeProtocol;
  std::variant<Capnp, Unsupported, Unspecified> contentType;
  // Empty when the header is absent, which is an error for some statuses and not for others; a
  // header that is there but malformed throws instead.
  std::optional<KernelUid> uid;
  std::optional<VersionTriple> kernelVersion;

  // Throws for a uid or version header that cannot be read.
  explicit ParsedHeaders(http::ResponseHead const& head)
      : upgradeProtocol(parseUpgrade(head)),
        contentType(parseContentType(head)),
        uid(getUid(head)),
        kernelVersion(getKernelVersion(head)) {}

  static std::variant<Capnp, Binmsg, Unsupported, Unspecified> parseUpgrade(http::ResponseHead const& head) {
    auto const value = head.header("Upgrade");
    if (!value) return Unspecified();
    // The match is exact and case-sensitive, so "Capnp" or "capnp, binmsg" counts as unsupported.
    if (*value == "capnp") return Capnp();
    if (*value == "binmsg") return Binmsg();
    return Unsupported(*value);
  }

  static std::variant<Capnp, Unsupported, Unspecified> parseContentType(http::ResponseHead const& head) {
    auto const value = head.header("Content-Type");
    if (!value) return Unspecified();
    // A substring is enough, which lets parameters follow: "application/capnp; version=1" is
    // accepted.
    if (value->find("application/capnp") != std::string::npos) return Capnp();
    return Unsupported(*value);
  }

  static std::optional<KernelUid> getUid(http::ResponseHead const& head) {
    auto const value = head.header("Tolva-Kernel-Uid");
    if (!value) return std::nullopt;
    try {
      return KernelUid(boost::uuids::string_generator()(*value));
    } catch (std::runtime_error const&) {
      throw HttpError::cantParseUidHeader(*value);
    }
  }

  static std::optional<VersionTriple> getKernelVersion(http::ResponseHead const& head) {
    auto const value = head.header("Tolva-Kernel-Version");
    if (!value) return std::nullopt;
    auto const triple = extractVersionTriple(*value);
    if (!isSet(triple)) throw HttpError::invalidKernelVersion(*value);
    return triple;
  }
};

// A stream that first yields bytes already read from the socket below it.
class PrefixedStream final : public kj::AsyncIoStream {
 public:
  PrefixedStream(std::vector<kj::byte> prefix, kj::Own<kj::AsyncIoStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  // Serves what is left of the prefix and turns to the socket when that falls short of minBytes.
  // With 10 bytes left, minBytes 16 and maxBytes 64, it copies 10, asks the socket for 6 to 54
  // more and returns 10 plus what came; with minBytes 4 it returns 10 at once, without waiting for
  // the socket.
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    if (position_ == prefix_.size()) return inner_->tryRead(buffer, minBytes, maxBytes);
    auto const take = std::min(maxBytes, prefix_.size() - position_);
    std::memcpy(buffer, prefix_.data() + position_, take);
    position_ += take;
    if (take >= minBytes) return take;
    return inner_->tryRead(static_cast<kj::byte*>(buffer) + take, minBytes - take, maxBytes - take)
        .then([take](size_t more) { return take + more; });
  }
  kj::Promise<void> write(void const* buffer, size_t size) override { return inner_->write(buffer, size); }
  kj::Promise<void> write(kj::ArrayPtr<kj::ArrayPtr<kj::byte const> const> pieces) override {
    return inner_->write(pieces);
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void abortRead() override { inner_->abortRead(); }
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    inner_->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, void const* value, kj::uint length) override {
    inner_->setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, kj::uint* length) override { inner_->getsockname(addr, length); }
  void getpeername(struct sockaddr* addr, kj::uint* length) override { inner_->getpeername(addr, length); }

 private:
  std::vector<kj::byte> prefix_;
  std::size_t position_ = 0;
  kj::Own<kj::AsyncIoStream> inner_;
};

// The state of one lookup, owned by the lookup's promise.
class HttpProtocolUpgrade {
 public:
  // The host is copied and the factory shared, so a lookup does not depend on the provider that
  // began it; the network is held by reference and must outlive the lookup.
  HttpProtocolUpgrade(kj::Network& network, std::shared_ptr<AsyncClientConnectionFactory> factory,
                      kj::StringPtr host, unsigned short port, DestinationParams params,
                      kj::Own<kj::AsyncIoStream> stream)
      : network_(network),
        factory_(std::move(factory)),
        host_(kj::heapString(host)),
        port_(port),
        params_(std::move(params)),
        stream_(std::move(stream)) {}

  static kj_asio::Hopefully<KernelConnection> attemptUpgrade(kj::Network& network, kj::Timer& timer,
                                                             std::shared_ptr<AsyncClientConnectionFactory> factory,
                                                             kj::StringPtr host, unsigned short port,
                                                             DestinationParams params,
                                                             std::chrono::milliseconds timeout,
                                                             kj::Own<kj::AsyncIoStream> stream) {
    auto state = kj::heap<HttpProtocolUpgrade>(network, std::move(factory), host, port, std::move(params),
                                               std::move(stream));
    // The coroutine works on members of state, so state is attached to its promise and goes with
    // it. It is started in a statement of its own because the next one moves state away. The
    // timeout spans the whole lookup, including the launch of a second connection after a 200.
    auto lookup = state->doProtocolUpgrade();
    return preciseTimeoutAfter(timer, timeout, std::move(lookup).attach(std::move(state)),
                               "connection to the data-server");
  }

 private:
  kj_asio::Hopefully<KernelConnection> doProtocolUpgrade() {
    // A null stream means the caller gave none. A failed connect is passed on as it is, outside
    // the try blocks below.
    if (stream_.get() == nullptr) {
      stream_ = co_await kj_asio::connect(network_, host_, port_);
    }
    try {
      // The hello comes before the HTTP response. Its bytes are read in full and discarded here,
      // as they would otherwise be taken for the start of the response head; a stream that ends
      // early counts as a lost connection.
      co_await stream_->read(hello_.data(), hello_.size());
    } catch (kj::Exception const&) {
      throw HttpError::connectionLost();
    }
    auto const request = http::formatGetRequest(
        HttpConnectionsProvider::requestTarget(params_),
        {{"Connection", "Upgrade"},
         {"Upgrade", toString(ClientWireProtocol::capnp) + "," + toString(ClientWireProtocol::binmsg)},
         {"Host", std::string(host_.cStr()) + ":" + std::to_string(port_)},
         {"Accept", "application/capnp"},
         {"Tolva.Client.WantsCntAndTriggersAsVectors", "true"}});
    // The reader may take in more than the head, so later bytes must come through it: readBody for
    // a body, takeBuffered for kernel data after a 101.
    http::ResponseReader reader(*stream_);
    http::ResponseHead head;
    try {
      co_await stream_->write(request.data(), request.size());
      head = co_await reader.readHead();
    } catch (kj::Exception const& e) {
      throw HttpError::unexpectedKjException(e);
    }
    // int_to_status gives status::unknown for a code it does not know, so the branches below test
    // the number itself.
    auto const status = beast_http::int_to_status(head.status);
    // Built before the status is looked at, so a malformed uid or version header fails the lookup
    // whatever the status.
    ParsedHeaders headers(head);
    if (head.status == 101) {
      co_return switchingProtocolsResponse(headers, reader.takeBuffered());
    }
    if (head.status == 200) {
      co_return co_await okResponse(status, headers, reader, head);
    }
    co_return co_await errorResponse(status, headers, reader, head);
  }

  // Unlike the 200 case, a version is required, because the factory is given it to build the
  // connection on this socket.
  KernelConnection switchingProtocolsResponse(ParsedHeaders const& headers, std::vector<kj::byte> early) {
    if (!headers.uid) throw HttpError::uidHeaderMissing();
    if (!headers.kernelVersion) throw HttpError::missingKernelVersion();
    ClientWireProtocol protocol{};
    if (std::holds_alternative<Capnp>(headers.upgradeProtocol)) {
      protocol = ClientWireProtocol::capnp;
      if (!early.empty()) {
        // The kernel may speak first: what came with the headers is its.
        stream_ = kj::heap<PrefixedStream>(std::move(early), std::move(stream_));
      }
    } else if (std::holds_alternative<Binmsg>(headers.upgradeProtocol)) {
      protocol = ClientWireProtocol::binmsg;
      if (!early.empty()) {
        // The binary protocol takes the bare socket over; bytes already read
        // from it could not reach it.
        throw ApiConnectionException(
            "The data server sent kernel data together with the protocol upgrade, which the binary message "
            "protocol cannot take over.");
      }
    } else if (auto const* unsupported = std::get_if<Unsupported>(&headers.upgradeProtocol)) {
      throw HttpError::unsupportedUpgradeProtocol(unsupported->get());
    } else {
      throw HttpError::missingUpgradeHeader();
    }
    // stream_ is given up here and is null afterwards; the reader in doProtocolUpgrade still
    // refers to the old stream and must not be used again.
    auto connection =
        factory_->makeClientConnection(std::move(stream_), protocol, *headers.kernelVersion, params_.apiLevel());
    return KernelConnection{*headers.uid, std::move(connection)};
  }

  kj_asio::Hopefully<KernelConnection> okResponse(beast_http::status status, ParsedHeaders headers,
                                                  http::ResponseReader& reader, http::ResponseHead const& head) {
    if (!headers.uid) throw HttpError::uidHeaderMissing();
    auto const descriptor = co_await tryParseResponseBody(status, headers.contentType, reader, head);
    TOLVA_LOG(debug) << "Protocol upgrade to " << descriptor
                     << " rejected by the server, attempt to create a separate connection.";
    if (descriptor.port == 0) throw HttpError::missingPort();
    // The first socket is not reused for this connection; it stays in stream_ until the lookup's
    // state is destroyed.
    auto connection =
        co_await factory_->launchClientConnection(descriptor, params_.apiLevel(), std::string(host_.cStr()));
    co_return KernelConnection{*headers.uid, std::move(connection)};
  }

  kj_asio::Hopefully<KernelConnection> errorResponse(beast_http::status status, ParsedHeaders headers,
                                                     http::ResponseReader& reader, http::ResponseHead const& head) {
    // The body is read for its error: a failure reported there is thrown from this call and says
    // more than the status. If the body holds a descriptor after all, it is dropped and the status
    // is thrown.
    co_await tryParseResponseBody(status, headers.contentType, reader, head);
    throw HttpError::httpErrorStatus(status);
  }

  kj_asio::Hopefully<KernelDescriptor> tryParseResponseBody(beast_http::status status,
                                                            std::variant<Capnp, Unsupported, Unspecified> contentType,
                                                            http::ResponseReader& reader,
                                                            http::ResponseHead const& head) {
    // The type is checked before the body is read, so a 404 with text/html ends as an unsupported
    // content type and not as a 404.
    if (auto const* unsupported = std::get_if<Unsupported>(&contentType)) {
      throw Exception(HttpError::unsupportedContentType(unsupported->get().c_str()));
    }
    if (std::holds_alternative<Unspecified>(contentType)) {
      throw Exception(HttpError::missingContentType());
    }
    co_return co_await parseCapnpBody(status, reader, head);
  }

  static kj_asio::Hopefully<KernelDescriptor> parseCapnpBody(beast_http::status status, http::ResponseReader& reader,
                                                             http::ResponseHead const& head) {
    // After a 200 an undecodable body is itself the error; after another status the status matters
    // more, so a 500 with a garbled body is reported as a 500.
    auto const failure = [status](kj::Exception const& e) -> Exception {
      if (status == beast_http::status::ok) return HttpError::cantParseBody(e);
      return HttpError::httpErrorStatus(status);
    };
    // Starts with a null exception_ptr as a filler, which must not be unwrapped; fromCapnp assigns
    // the result on each path that returns.
    utils::ts::ExceptionOr<KernelDescriptor> result(std::exception_ptr{});
    try {
      auto const body = co_await reader.readBody(head);
      kj::ArrayInputStream input(kj::ArrayPtr<kj::byte const>(body.data(), body.size()));
      capnp::InputStreamMessageReader message(input);
      CapnpTrait<utils::ts::ExceptionOr<KernelDescriptor>, OrchestratorResult>::fromCapnp(
          message.getRoot<OrchestratorResult>(), result);
    } catch (kj::Exception const& e) {
      throw failure(e);
    }
    co_return std::move(result).unwrap();
  }

  kj::Network& network_;
  std::shared_ptr<AsyncClientConnectionFactory> factory_;
  kj::String host_;
  unsigned short port_;
  DestinationParams params_;
  // Null until connected, unless the caller gave a stream, and null again after a 101 has passed
  // it to the connection.
  kj::Own<kj::AsyncIoStream> stream_;
  // Each lookup reads the hello it discards into a buffer of its own.
  std::array<kj::byte, helloSize> hello_{};
};

}  // namespace

HttpConnectionsProvider::HttpConnectionsProvider(std::string const& host, unsigned short port, kj::Network& network,
                                                 kj::Timer& timer, std::unique_ptr<AsyncClientConnectionFactory> factory,
                                                 std::chrono::milliseconds timeout)
    : host_(kj::heapString(host)),
      port_(port),
      network_(network),
      timer_(timer),
      factory_(std::move(factory)),
      timeout_(timeout) {}

kj_asio::Hopefully<KernelConnection> HttpConnectionsProvider::newConnectionFor(DestinationParams const& destination) {
  return HttpProtocolUpgrade::attemptUpgrade(network_, timer_, factory_, host_, port_, destination, timeout_, kj::Own<kj::AsyncIoStream>());
}

// A given stream replaces the connect step and nothing more: its hello must still be unread, as
// the lookup waits for it.
kj_asio::Hopefully<KernelConnection> HttpConnectionsProvider::newConnectionFor(DestinationParams const& destination,
                                                                             kj::Own<kj::AsyncIoStream> stream) {
  return HttpProtocolUpgrade::attemptUpgrade(network_, timer_, factory_, host_, port_, destination, timeout_,
                                             std::move(stream));
}

// Builds path and query without the host. Device dev1234 with interface USB and no autolaunch
// gives /api/v1/kernel/devid/dev1234?interface=USB&autolaunch=0 followed by the level under the
// key api; the qx destination gives /api/v1/kernel/qx with the level under the key apiLevel.
std::string HttpConnectionsProvider::requestTarget(DestinationParams const& destination) {
  kj::Url url;
  url.path.add(kj::str("api"));
  url.path.add(kj::str("v1"));
  url.path.add(kj::str("kernel"));
  destination.visit(utils::ts::overloaded{
      [&url](DeviceConnectionParams const& device) {
        url.path.add(kj::str("devid"));
        url.path.add(kj::heapString(device.serial.toStringLowerCase()));
        url.query = PtreeConverter<kj::Vector<kj::Url::QueryParam>>::convertFromPtree(
                        PtreeConverter<orchestrator::DeviceConnectionSettings>::convertToPtree(
                            device.connectionSettings));
      },
      [&url](QxPathConnectionParams const& qx) {
        url.path.add(kj::str("qx"));
        url.query.add(kj::Url::QueryParam{kj::str("apiLevel"), kj::str(static_cast<int>(qx.apiLevel))});
      },
  });
  return std::string(url.toString(kj::Url::HTTP_REQUEST).cStr());
}

}  // namespace tolva
