#include "broker/connection_factory.h"

#include "base/errors/client_exceptions.h"

namespace tolva {

kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> AsyncClientConnectionFactory::launchClientConnection(
    KernelDescriptor const& kernel, QXAPIVersion_enum apiLevel, std::string const& defaultHost) {
  if (kernel.protocols.empty()) {
    return utils::ts::wrapException(ApiInternalException("The kernel descriptor names no wire protocol."));
  }
  std::string const host = kernel.isRemote ? kernel.host : defaultHost;
  return launchClientConnection(host, kernel.port, apiLevel, *kernel.protocols.begin());
}

}  // namespace tolva
