// Kernel lookups over HTTP: the data server's answer to the lookup request,
// any bytes after its fixed-length hello, delivered in reads of a size the
// first byte chooses. Status line, headers, chunked or sized bodies and the
// Cap'n Proto body naming a kernel all come from the input; an upgrade hands
// the stream to a factory that keeps it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kj/async-io.h>

#include "base/errors/exception.h"
#include "broker/connection_factory.h"
#include "broker/destination_params.h"
#include "broker/http_connections_provider.h"
#include "connection/stub_connections.h"
#include "fuzz_input.h"

using namespace tolva;

namespace {

// A socket whose peer has already sent everything: reads hand the bytes out
// in pieces of at most `piece`, then report the end; writes go nowhere.
class ScriptedStream final : public kj::AsyncIoStream {
 public:
  ScriptedStream(std::vector<kj::byte> bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}

  kj::Promise<std::size_t> tryRead(void* buffer, std::size_t minBytes, std::size_t maxBytes) override {
    std::size_t done = 0;
    // Like a socket: at least minBytes unless the stream ends, pieces as they arrive.
    while (position_ < bytes_.size() && (done < minBytes || done == 0)) {
      auto const n = std::min({piece_, maxBytes - done, bytes_.size() - position_});
      std::memcpy(static_cast<kj::byte*>(buffer) + done, bytes_.data() + position_, n);
      position_ += n;
      done += n;
      if (done == maxBytes) break;
    }
    return done;
  }
  kj::Promise<void> write(void const*, std::size_t) override { return kj::READY_NOW; }
  kj::Promise<void> write(kj::ArrayPtr<kj::ArrayPtr<kj::byte const> const>) override { return kj::READY_NOW; }
  kj::Promise<void> whenWriteDisconnected() override { return kj::NEVER_DONE; }
  void shutdownWrite() override {}

 private:
  std::vector<kj::byte> bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

// Connections are made and launched without any network.
class Factory final : public AsyncClientConnectionFactory {
 public:
  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> launchClientConnection(std::string const&,
                                                                                     unsigned short,
                                                                                     QXAPIVersion_enum,
                                                                                     ClientWireProtocol) override {
    return kj::Promise<utils::ts::ExceptionOr<std::unique_ptr<AsyncClientConnection>>>(
        std::unique_ptr<AsyncClientConnection>(std::make_unique<testing::PendingAsyncConnection>()));
  }
  std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream>, ClientWireProtocol,
                                                              VersionTriple const&, QXAPIVersion_enum) override {
    return std::make_unique<testing::PendingAsyncConnection>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static auto io = kj::setupAsyncIo();
  fuzz::Input in(data, size);
  std::size_t const piece = in.take<std::uint8_t>() % 64 + 1;
  bool const device = in.flag();
  std::vector<kj::byte> bytes(256, 'h');
  auto const response = in.rest();
  bytes.insert(bytes.end(), response.begin(), response.end());

  HttpConnectionsProvider provider("127.0.0.1", 8004, io.provider->getNetwork(), io.provider->getTimer(),
                                   std::make_unique<Factory>(), std::chrono::milliseconds(5000));
  auto const destination =
      device ? DestinationParams::deviceConnection(DeviceSerial(std::string("dev8")),
                                                   {"USB", orchestrator::AutoLaunch(false), QX_API_VERSION_5})
             : DestinationParams::qxConnection(QX_API_VERSION_6);
  auto const result =
      provider.newConnectionFor(destination, kj::heap<ScriptedStream>(std::move(bytes), piece)).wait(io.waitScope);
  try {
    result.unwrap();
  } catch (Exception const&) {
  }
  return 0;
}
