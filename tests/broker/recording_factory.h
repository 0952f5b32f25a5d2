/*
 * Stands in for the connection factory in tests: launching and making a connection each append
 * their arguments to a log, in call order, and hand back a PendingAsyncConnection. The test owns
 * the log and reads it afterwards. The factory holds only a reference, so the log has to outlive
 * it.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <kj/async-io.h>

#include "broker/connection_factory.h"
#include "connection/stub_connections.h"

namespace tolva::testing {

// Records what the lookup asks of the factory; made connections keep the
// stream they were made on so that a test can read from it.
struct FactoryLog {
  struct Made {
    ClientWireProtocol protocol;
    VersionTriple version;
    QXAPIVersion_enum apiLevel;
    // Moved in from the call, which makes an entry move-only; the stream lives until its entry
    // goes.
    kj::Own<kj::AsyncIoStream> stream;
  };
  struct Launched {
    std::string host;
    unsigned short port;
    ClientWireProtocol protocol;
    QXAPIVersion_enum apiLevel;
  };
  std::vector<Made> made;
  std::vector<Launched> launched;
};

class RecordingFactory : public AsyncClientConnectionFactory {
 public:
  explicit RecordingFactory(FactoryLog& log) : log_(log) {}
  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> launchClientConnection(
      std::string const& host, unsigned short port, QXAPIVersion_enum apiLevel, ClientWireProtocol protocol) override {
    // The braces follow the fields of Launched, where protocol comes before apiLevel, the reverse
    // of the parameters.
    log_.launched.push_back({host, port, protocol, apiLevel});
    // Built from a value, the promise is ready at once, so a launch succeeds without waiting.
    return kj::Promise<utils::ts::ExceptionOr<std::unique_ptr<AsyncClientConnection>>>(
        std::unique_ptr<AsyncClientConnection>(std::make_unique<PendingAsyncConnection>()));
  }
  std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream> stream,
                                                              ClientWireProtocol protocol,
                                                              VersionTriple const& version,
                                                              QXAPIVersion_enum apiLevel) override {
    log_.made.push_back({protocol, version, apiLevel, std::move(stream)});
    return std::make_unique<PendingAsyncConnection>();
  }

 private:
  FactoryLog& log_;
};

}  // namespace tolva::testing
