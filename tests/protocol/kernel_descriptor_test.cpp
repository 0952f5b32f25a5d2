/*
 * Checks the conversion of a KernelDescriptor to its schema form and back, including what is lost
 * on the way and what is refused. The schema has room for one protocol, so a set of several comes
 * back smaller than it went in.
 */
#include "protocol/kernel_descriptor.h"

#include <boost/uuid/string_generator.hpp>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"

namespace tolva {
namespace {

using Trait = CapnpTrait<KernelDescriptor>;

TEST(KernelDescriptorConversion, RoundTripKeepsOneProtocol) {
  KernelDescriptor descriptor;
  descriptor.host = "10.0.0.7";
  descriptor.port = 8004;
  descriptor.uid = boost::uuids::string_generator()("01234567-89ab-cdef-0123-456789abcdef");
  descriptor.protocols = {ClientWireProtocol::capnp, ClientWireProtocol::binmsg};
  descriptor.isRemote = true;
  descriptor.version = {24, 10, 3};

  capnp::MallocMessageBuilder message;
  auto schema = message.initRoot<tolva_capnp::KernelDescriptor>();
  Trait::toCapnp(descriptor, schema);
  EXPECT_EQ(schema.getProtocol(), tolva_capnp::ClientWireProtocol::BINMSG);  // the lowest of the set
  EXPECT_EQ(std::string(schema.getVersion().cStr()), "24.10.3");
  EXPECT_EQ(schema.getUid().size(), 16u);

  KernelDescriptor back;
  Trait::fromCapnp(schema.asReader(), back);
  EXPECT_EQ(back.host, "10.0.0.7");
  EXPECT_EQ(back.port, 8004);
  EXPECT_EQ(back.uid, descriptor.uid);
  EXPECT_EQ(back.protocols, std::set<ClientWireProtocol>{ClientWireProtocol::binmsg});
  EXPECT_TRUE(back.isRemote);
  EXPECT_EQ(back.version, descriptor.version);
}

TEST(KernelDescriptorConversion, RefusesWhatCannotTravel) {
  capnp::MallocMessageBuilder message;
  auto schema = message.initRoot<tolva_capnp::KernelDescriptor>();
  EXPECT_THROW(Trait::toCapnp(KernelDescriptor{}, schema), Exception);  // no protocol to announce

  // A UUID has 16 bytes, so a uid of 15 makes the read throw.
  schema.initUid(15);
  schema.setVersion("x.1");
  KernelDescriptor target;
  target.host = "kept";
  EXPECT_THROW(Trait::fromCapnp(schema.asReader(), target), Exception);

  // Only the uid changes here. The same schema is now accepted, so the version text was not the
  // reason for the refusal: x.1 simply reads as 0.0.0.
  schema.initUid(16);
  Trait::fromCapnp(schema.asReader(), target);
  EXPECT_EQ(target.version, (VersionTriple{0, 0, 0}));
}

}  // namespace
}  // namespace tolva
