/*
 * Converts a KernelDescriptor to and from its schema struct, field by field, leaving the uid and
 * the protocol to their own CapnpTrait conversions. The set of protocols is narrowed to a single
 * one on the way out.
 */
#include "protocol/kernel_descriptor.h"

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "protocol/enum_conversions.h"

namespace tolva {

void CapnpTrait<KernelDescriptor, tolva_capnp::KernelDescriptor>::toCapnp(
    KernelDescriptor const& descriptor, tolva_capnp::KernelDescriptor::Builder out) {
  // Checked before the first setter, so a refusal leaves `out` untouched, and begin() below has an
  // element to refer to.
  if (descriptor.protocols.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Unknown client wire protocol"));
  }
  out.setHost(descriptor.host);
  out.setPort(descriptor.port);
  CapnpTrait<boost::uuids::uuid>::toCapnp(descriptor.uid, out.initUid(16));
  tolva_capnp::ClientWireProtocol protocol{};
  // A std::set iterates in ascending order, so begin() is the lowest protocol.
  CapnpTrait<ClientWireProtocol>::toCapnp(*descriptor.protocols.begin(), protocol);
  out.setProtocol(protocol);
  out.setIsRemote(descriptor.isRemote);
  out.setVersion(toString(descriptor.version));
  // Does not depend on the descriptor, and fromCapnp does not read it back.
  out.setDeprecatedSessionProtocolVersion(0);
}

void CapnpTrait<KernelDescriptor, tolva_capnp::KernelDescriptor>::fromCapnp(
    tolva_capnp::KernelDescriptor::Reader const& in, KernelDescriptor& out) {
  auto const host = in.getHost();
  out.host.assign(host.cStr(), host.size());
  out.port = in.getPort();
  // A refused uid throws here, after host and port have already been replaced.
  CapnpTrait<boost::uuids::uuid>::fromCapnp(in.getUid(), out.uid);
  ClientWireProtocol protocol{};
  CapnpTrait<ClientWireProtocol>::fromCapnp(in.getProtocol(), protocol);
  out.protocols = {protocol};
  auto const version = in.getVersion();
  out.version = extractVersionTriple(std::string(version.cStr(), version.size()));
  out.isRemote = in.getIsRemote();
}

}  // namespace tolva
