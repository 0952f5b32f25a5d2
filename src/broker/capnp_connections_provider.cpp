#include "broker/capnp_connections_provider.h"

#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "device/device_interface.h"
#include "kernel/bounded_message_stream.h"
#include "protocol/enum_conversions.h"

namespace tolva {

namespace {

constexpr std::uint64_t traversalLimitWords = 8 * 1024 * 1024;
constexpr int nestingLimit = 64;

using DescriptorRecord = utils::ts::ExceptionOr<KernelDescriptor>;

template <class Response>
DescriptorRecord parseResponse(capnp::Response<Response>&& response) {
  if (!response.hasResult()) {
    TOLVA_LOG(debug) << "Orchestrator returned an empty response, which is not allowed";
    return DescriptorRecord(
        utils::ts::wrapException(ApiInternalException("Received non-conformant response from orchestrator."))
            .exception());
  }
  DescriptorRecord out(std::exception_ptr{});
  CapnpTrait<DescriptorRecord, OrchestratorResult>::fromCapnp(response.getResult(), out);
  return out;
}

DescriptorRecord returnError(kj::Exception&& exception) {
  auto const description = exception.getDescription();
  return DescriptorRecord(
      utils::ts::wrapException(ApiConnectionException(std::string(description.begin(), description.end())))
          .exception());
}

capnp::ReaderOptions readerOptions() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversalLimitWords;
  options.nestingLimit = nestingLimit;
  return options;
}

// The orchestrator's messages are bounded by the traversal limit, and none
// reserves memory before its bytes arrive.
std::unique_ptr<kj_asio::RpcClient> orchestratorClient(kj::Own<kj::AsyncIoStream> stream, std::string const& host) {
  auto messages = kj::heap<BoundedMessageStream>(*stream, traversalLimitWords, "the orchestrator at " + host);
  return std::make_unique<kj_asio::RpcClient>(std::move(stream), kj::mv(messages), readerOptions());
}

}  // namespace

CapnpConnectionsProvider::CapnpConnectionsProvider(std::string host, kj::Own<kj::AsyncIoStream> stream,
                                                   std::unique_ptr<AsyncClientConnectionFactory> factory)
    : host_(std::move(host)),
      rpcClient_(orchestratorClient(std::move(stream), host_)),
      orchestrator_(rpcClient_->getMain().castAs<tolva_capnp::Orchestrator>()),
      factory_(std::move(factory)) {}

CapnpConnectionsProvider::CapnpConnectionsProvider(std::string host, tolva_capnp::Orchestrator::Client client,
                                                   std::unique_ptr<AsyncClientConnectionFactory> factory)
    : host_(std::move(host)), orchestrator_(std::move(client)), factory_(std::move(factory)) {}

kj_asio::Hopefully<KernelDescriptor> CapnpConnectionsProvider::queryKernelFor(DeviceConnectionParams const& params) {
  auto request = orchestrator_->getKernelInfoRequest();
  request.initDevice().setDeviceId(params.serial.toString());
  auto settings = request.initDevConnSettings();
  tolva_capnp::DeviceInterface interface{};
  CapnpTrait<DeviceInterface, tolva_capnp::DeviceInterface>::toCapnp(
      DeviceInterface::fromString(params.connectionSettings.interface), interface);
  settings.setInterface(interface);
  settings.setDisableKernelAutoLaunch(!params.connectionSettings.autoLaunch.get());
  settings.setApiLevel(static_cast<std::uint8_t>(params.connectionSettings.apiLevel & 0xFF));
  return kj_asio::Hopefully<KernelDescriptor>(request.send().then(
      [](auto&& response) { return parseResponse(std::move(response)); }, returnError));
}

kj_asio::Hopefully<KernelDescriptor> CapnpConnectionsProvider::queryKernelFor(QxPathConnectionParams const&) {
  return kj_asio::Hopefully<KernelDescriptor>(orchestrator_->getSelfKernelInfoRequest().send().then(
      [](auto&& response) { return parseResponse(std::move(response)); }, returnError));
}

kj_asio::Hopefully<KernelConnection> CapnpConnectionsProvider::newConnectionFor(DestinationParams const& destination) {
  auto lookup = destination.visit([this](auto const& params) { return queryKernelFor(params); });
  auto const apiLevel = destination.apiLevel();
  return std::move(lookup).then([this, apiLevel](KernelDescriptor&& descriptor) {
    auto const uid = KernelUid(descriptor.uid);
    return factory_->launchClientConnection(descriptor, apiLevel, host_)
        .then([uid](std::unique_ptr<AsyncClientConnection>&& connection) {
          return KernelConnection{uid, std::move(connection)};
        });
  });
}

}  // namespace tolva
