#include "session/client_session.h"

#include <sstream>
#include <utility>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "cmdlog/api_commands_info.h"
#include "device/device_serial.h"
#include "device/node_props/node_props_documents.h"
#include "session/main_client_connection_factory.h"

namespace tolva {

namespace {

// Device management is asked of a connected data server only; without one it
// fails as every other request does.
void requireConnected(ClientConnection const& connection, char const* command) {
  if (!connection.isConnected()) {
    BOOST_THROW_EXCEPTION(ApiConnectionException(std::string("Cannot execute '") + command +
                                                 "': the session is not connected to a data server."));
  }
}

}  // namespace

ClientSession::ClientSession(std::string host, std::uint16_t port, std::unique_ptr<ClientConnection> connection,
                             QXAPIVersion_enum apiLevel, TimeTracker::ClockFunction clock)
    : connection_(std::move(connection)),
      host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      lastPollAndAppendTime_(std::chrono::steady_clock::now()),
      event_(std::make_unique<QXEvent>()),
      timeTracker_(clock ? std::make_shared<TimeTracker>(std::move(clock)) : std::make_shared<TimeTracker>()),
      timestampManager_(std::make_unique<TimestampManager>()),
      nodeProps_(&sessionNodeProps()),
      postprocessor_(std::make_unique<detail::QxNodePostprocessor>(*this)),
      processor_(*this, asyncRequests_, lastPollAndAppendTime_, timeTracker_, *event_, apiLevel_,
                 *timestampManager_) {
  if (!connection_) {
    BOOST_THROW_EXCEPTION(QXInternalException("A session needs a connection."));
  }
}

ClientSession::ClientSession(std::string host, std::uint16_t port, QXAPIVersion_enum apiLevel,
                             AdditionalSessionConfig const& config)
    : ClientSession(std::move(host), port, makeClientConnection(DataServerKind::automatic, config), apiLevel) {}

std::unique_ptr<ClientSession> ClientSession::doClone() const {
  return std::make_unique<ClientSession>(host_, port_, connection_->clone(), apiLevel_, timeTracker_->clock());
}

ClientSession::~ClientSession() {
  try {
    disconnect();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ClientSession dtor", true);
  }
}

// ---- connection

void ClientSession::connect() {
  connectRequested_ = true;
  if (connection_->isConnected()) {
    return;
  }
  timestampManager_->clear();
  auto const server = [&] {
    std::ostringstream text;
    text << "on host '" << host_ << "' and port " << port_;
    return text.str();
  };
  auto const notReached = [&] {
    return "Could not connect to a Quenvar data server " + server() +
           ". Make sure that the server is running, host / port names are correct, API / DataServer versions match.";
  };
  try {
    connection_->connect(host_, port_, apiLevel_);
    push<ConnectServerInfo>(host_, port_, apiLevel_);
  } catch (ApiLevelException const&) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unsupported API level for specified server " + server() +
                                         ". Make sure that the selected API level " +
                                         std::to_string(static_cast<int>(apiLevel_)) + " is supported."));
  } catch (QXIOException const& e) {
    BOOST_THROW_EXCEPTION(QXAPIException("Could not connect to a Quenvar data server " + server() +
                                         " due to a connection error. Please make sure all required ports are "
                                         "accessible. " +
                                         e.what()));
  } catch (ApiConnectionException const&) {
    BOOST_THROW_EXCEPTION(QXAPIException(notReached()));
  } catch (std::exception const& e) {
    BOOST_THROW_EXCEPTION(QXAPIException(notReached() + " " + e.what()));
  }
}

void ClientSession::connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum apiLevel) {
  if (connection_->isConnected()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Host, port and API level can only be changed if socket is disconnected."));
  }
  host_ = host;
  port_ = port;
  apiLevel_ = apiLevel;
  connect();
}

void ClientSession::disconnect() {
  if (!connectRequested_) {
    return;
  }
  connection_->disconnect();
  processor_.releasePollBuffers();
  eventVectors_.clear();
  connectRequested_ = false;
}

// ---- server and device operations

void ClientSession::update() {
  requireConnected(*connection_, "updateDevices");
  push<UpdateInfo>();
  connection_->updateDevices();
}

void ClientSession::connectDevice(std::string const& serial, std::string const& interface,
                                  std::string const& parameters) {
  requireConnected(*connection_, "connectDevice");
  push<ConnectDeviceInfo>(serial, interface);
  connection_->connectDevice(DeviceSerial(serial), UnparsedDeviceInterface(interface), parameters);
}

void ClientSession::disconnectDevice(std::string const& serial) {
  requireConnected(*connection_, "disconnectDevice");
  push<DisconnectDeviceInfo>(serial);
  connection_->disconnectDevice(DeviceSerial(serial));
}

void ClientSession::echoDevice(std::string const& serial) {
  push<EchoDeviceInfo>(serial);
  connection_->echoDevice(DeviceSerial(serial));
}

void ClientSession::sync() {
  push<SyncInfo>();
  connection_->sync();
}

std::vector<std::string> ClientSession::listNodes(NodePaths const& paths, std::uint32_t flags) {
  push<ListNodesInfo>(paths.asString(), flags);
  return connection_->listNodes(paths, flags);
}

JsonString ClientSession::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  push<ListNodesInfo>(paths.asString(), flags);
  return connection_->listNodesJson(paths, flags);
}

// ---- sink, callbacks

void ClientSession::setApiCommandInfoSink(ApiCommandInfoSink* sink) {
  commandSink_ = sink;
  processor_.setApiCommandInfoSink(sink);
}

void ClientSession::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  connection_->setCancelCallback(std::move(callback));
}

void ClientSession::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  connection_->setProgressCallback(std::move(callback));
}

TickType ClientSession::currentTimestamp(std::string const& device) const {
  return timestampManager_->currentTimestampForDevice(device);
}

std::uint32_t ClientSession::nextAutoAsyncTag() {
  autoAsyncTag_ = detail::nextAsyncTag(autoAsyncTag_);
  return autoAsyncTag_;
}

}  // namespace tolva
