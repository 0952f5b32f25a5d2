/*
 * Turns destinations, device settings and descriptors into the forms the broker sends, logs and
 * reads back. Device settings take two steps, first into a property tree and then from the tree
 * into URL query parameters, which keeps their order. In the other direction an orchestrator's
 * answer becomes a descriptor or a stored failure, so the caller decides when it is raised.
 */
#include "broker/destination_params.h"

#include <ostream>
#include <sstream>

#include <boost/uuid/uuid_hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/errors/client_exceptions.h"
#include "protocol/enum_conversions.h"

namespace tolva {

std::string toString(KernelUid const& uid) { return boost::uuids::to_string(uid.get()); }

std::size_t KernelUidHash::operator()(KernelUid const& uid) const noexcept { return boost::uuids::hash_value(uid.get()); }

DestinationParams DestinationParams::deviceConnection(DeviceSerial serial,
                                                      orchestrator::DeviceConnectionSettings const& settings) {
  return DestinationParams(DeviceConnectionParams{std::move(serial), settings});
}

DestinationParams DestinationParams::qxConnection(QXAPIVersion_enum apiLevel) {
  return DestinationParams(QxPathConnectionParams{apiLevel});
}

// The visitor names each alternative of the variant, so a new kind of destination does not compile
// until it gets a branch here.
QXAPIVersion_enum DestinationParams::apiLevel() const {
  return visit(utils::ts::overloaded{
      [](DeviceConnectionParams const& device) { return device.connectionSettings.apiLevel; },
      [](QxPathConnectionParams const& qx) { return qx.apiLevel; },
  });
}

std::ostream& operator<<(std::ostream& out, KernelDescriptor const& descriptor) {
  std::ostringstream text;  // no fill or width of the caller's stream applies
  text << descriptor.host << ':' << descriptor.port;
  auto const written = text.str();
  // write is unformatted output: with std::hex or setw on the caller's stream, port 8004 still
  // comes out as 8004.
  return out.write(written.data(), static_cast<std::streamsize>(written.size()));
}

std::ostream& operator<<(std::ostream& out, std::set<ClientWireProtocol> const& protocols) {
  out << '[';
  // The separator follows the last entry too, and an empty set prints as [].
  for (auto const protocol : protocols) {
    out << protocol << ", ";
  }
  return out << ']';
}

boost::property_tree::ptree PtreeConverter<orchestrator::DeviceConnectionSettings>::convertToPtree(
    orchestrator::DeviceConnectionSettings const& settings) {
  boost::property_tree::ptree tree;
  // push_back takes the key literally and appends, so the children keep this order, which becomes
  // the order of the query parameters.
  tree.push_back({"interface", boost::property_tree::ptree(settings.interface)});
  tree.push_back({"autolaunch", boost::property_tree::ptree(settings.autoLaunch.get() ? "1" : "0")});
  tree.push_back({"api", boost::property_tree::ptree(std::to_string(static_cast<int>(settings.apiLevel)))});
  return tree;
}

kj::Vector<kj::Url::QueryParam> PtreeConverter<kj::Vector<kj::Url::QueryParam>>::convertFromPtree(
    boost::property_tree::ptree const& tree) {
  kj::Vector<kj::Url::QueryParam> params;
  params.reserve(tree.size());
  for (auto const& [key, child] : tree) {
    // Takes the child's own data, so deeper levels are dropped; the strings are copied because the
    // parameters outlive the tree.
    params.add(kj::Url::QueryParam{kj::heapString(key), kj::heapString(child.data())});
  }
  return params;
}

void CapnpTrait<utils::ts::ExceptionOr<KernelDescriptor>, OrchestratorResult>::fromCapnp(
    OrchestratorResult::Reader const& reader, utils::ts::ExceptionOr<KernelDescriptor>& out) {
  if (reader.which() != OrchestratorResult::OK) {
    auto const error = reader.getErr();
    auto code = orchestrator::getQxApiError(error.getCode());
    if (code == QX_SUCCESS) {
      // An error that names no failure is still an error: it must not reach a
      // caller as a success code.
      code = QX_ERROR_GENERAL;
    }
    std::string const message = error.hasMessage() ? std::string(error.getMessage().cStr()) : std::string();
    out = utils::ts::ExceptionOr<KernelDescriptor>(
        utils::ts::wrapException(ApiServerException(code, message)).exception());
    return;
  }
  KernelDescriptor descriptor;
  // Covers the project's own Exception; a kj::Exception raised while reading passes through to
  // parseCapnpBody, which catches it.
  try {
    CapnpTrait<KernelDescriptor, tolva_capnp::KernelDescriptor>::fromCapnp(reader.getOk(), descriptor);
  } catch (Exception const& e) {
    out = utils::ts::ExceptionOr<KernelDescriptor>(
        utils::ts::wrapException(ApiInternalException("Failed to parse message from the server. " + e.info()))
            .exception());
    return;
  }
  out = utils::ts::ExceptionOr<KernelDescriptor>(std::move(descriptor));
}

}  // namespace tolva
