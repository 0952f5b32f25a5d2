#pragma once

#include <memory>
#include <string>
#include <utility>

#include <kj/async-io.h>
#include <kj/timer.h>

#include "base/utils/version/cal_ver.h"
#include "base/utils/version/sem_ver.h"
#include "broker/connection_factory.h"
#include "kernel/capn_proto_connection.h"

namespace tolva {

// The broker's factory: Cap'n Proto kernel connections stream subscribed
// values into the one sink; binary message connections run through an
// adapter on the calling thread's loop. Network, timer and sink must outlive
// it and every connection it makes.
class MainAsyncClientConnectionFactory final : public AsyncClientConnectionFactory {
 public:
  using ValueSink = CapnProtoConnection::ValueSink;

  MainAsyncClientConnectionFactory(kj::Network& network, kj::Timer& timer, ValueSink& sink)
      : network_(network), timer_(timer), sink_(sink) {}

  using AsyncClientConnectionFactory::launchClientConnection;
  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> launchClientConnection(
      std::string const& host, unsigned short port, QXAPIVersion_enum apiLevel, ClientWireProtocol protocol) override;
  std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream> stream,
                                                              ClientWireProtocol protocol,
                                                              VersionTriple const& serverVersion,
                                                              QXAPIVersion_enum apiLevel) override;

  std::unique_ptr<AsyncClientConnection> makeCapnpConnection(kj::Own<kj::AsyncIoStream> stream,
                                                             SemVer const& version);
  static std::unique_ptr<AsyncClientConnection> makeBinmsgConnection(kj::Own<kj::AsyncIoStream> stream,
                                                                     QXAPIVersion_enum apiLevel,
                                                                     CalVer const& version);

 private:
  kj::Network& network_;
  kj::Timer& timer_;
  ValueSink& sink_;
};

}  // namespace tolva
