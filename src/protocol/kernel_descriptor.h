#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "base/utils/version/version_triple.h"
#include "protocol/capnp_trait.h"
#include "protocol/client_wire_protocol.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva {

// Where a kernel of the data server listens and what it speaks.
struct KernelDescriptor {
  std::string host;
  std::uint16_t port = 0;
  boost::uuids::uuid uid{};
  std::set<ClientWireProtocol> protocols;
  bool isRemote = false;
  VersionTriple version{};
};

template <>
struct DefaultCapnpType<KernelDescriptor> {
  using Type = tolva_capnp::KernelDescriptor;
};

// The schema carries one protocol: the lowest of the set goes out (none when
// the set is empty is refused as an unknown protocol), and reading replaces
// the set by the one it names. The version travels as "a.b.c".
template <>
struct CapnpTrait<KernelDescriptor, tolva_capnp::KernelDescriptor> {
  static void toCapnp(KernelDescriptor const& descriptor, tolva_capnp::KernelDescriptor::Builder out);
  // A uid of other than 16 bytes is refused (0x801F).
  static void fromCapnp(tolva_capnp::KernelDescriptor::Reader const& in, KernelDescriptor& out);
};

}  // namespace tolva
