/*
 * Checks the hello message as a fixed block of 256 bytes: JSON text, a line feed, padding with
 * spaces and a closing NUL. The tests write the block with make or toString and read it with
 * fromRawBuffer, and they cover missing members, text that is too long and bytes that are not
 * JSON. The last two tests cover the text names of the protocol enums and the handling of unknown
 * values and words.
 */
#include "protocol/hello_message.h"

#include <cstdio>
#include <sstream>
#include <string>

#include <capnp/message.h>

#include <gtest/gtest.h>
#include <kj/exception.h>

#include "base/errors/exception.h"
#include "base/utils/version/meridan_version.h"
#include "protocol/client_wire_protocol.h"

namespace tolva {
namespace {

using Kind = tolva_capnp::HelloMsg::Kind;
using Protocol = tolva_capnp::HelloMsg::Protocol;

// Views the text's memory as bytes without copying it, so the text has to outlive the result. The
// size is passed separately because kj::StringPtr does not count its terminating NUL: 255
// characters with a size of 256 take the NUL in as well. The memory behind the text must reach
// that far.
kj::ArrayPtr<kj::byte const> bytesOf(kj::StringPtr text, size_t size) {
  return kj::arrayPtr(reinterpret_cast<kj::byte const*>(text.begin()), size);
}

TEST(HelloMessage, IsPaddedJsonEndedByNul) {
  auto const hello = HelloMessage::make(Kind::ORCHESTRATOR, "1.11.0", Protocol::CAPNP);
  ASSERT_EQ(hello.size(), 256u);
  EXPECT_EQ(hello[255], '\0');
  std::string const text(hello.begin(), 255);
  auto const lineFeed = text.find('\n');
  ASSERT_NE(lineFeed, std::string::npos);
  // With the line feed at index n, the spaces fill indices n + 1 to 254, which makes 254 - n of
  // them.
  EXPECT_EQ(text.substr(lineFeed + 1), std::string(254 - lineFeed, ' '));
  std::string const json = text.substr(0, lineFeed);
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  // The members are searched for one at a time, so their order in the JSON is left open.
  for (auto const* member : {R"("kind":"orchestrator")", R"("protocol":"capnp")", R"("schema":"1.11.0")"}) {
    EXPECT_NE(json.find(member), std::string::npos) << member;
  }
  auto const version = getMeridanVersion();
  char expectedVersion[64];
  // The month is padded to two digits, so a March version has the form 26.03.7.
  std::snprintf(expectedVersion, sizeof(expectedVersion), R"("mrVer":"%lu.%02lu.%lu")",
                static_cast<unsigned long>(version.year()), static_cast<unsigned long>(version.month()),
                static_cast<unsigned long>(version.build()));
  EXPECT_NE(json.find(expectedVersion), std::string::npos) << json;
}

TEST(HelloMessage, SurvivesARoundTrip) {
  capnp::MallocMessageBuilder message;
  auto hello = message.initRoot<tolva_capnp::HelloMsg>();
  hello.setKind(Kind::QRB);
  hello.setProtocol(Protocol::HTTP);
  hello.setSchema("1.11.0");
  hello.setMrVer("26.03.7");
  auto const wire = HelloMessage::toString(hello);
  auto const read = HelloMessage::fromRawBuffer(bytesOf(wire, wire.size()));
  EXPECT_EQ(read->getKind(), Kind::QRB);
  EXPECT_EQ(read->getProtocol(), Protocol::HTTP);
  EXPECT_EQ(read->getSchema(), "1.11.0");
  EXPECT_EQ(read->getMrVer(), "26.03.7");
}

TEST(HelloMessage, MissingMembersKeepTheirDefaults) {
  std::string buffer = "{}";
  // Two braces, 253 spaces and the NUL make up a full block of 256 bytes.
  buffer.resize(255, ' ');
  buffer.push_back('\0');
  auto const read = HelloMessage::fromRawBuffer(bytesOf(kj::StringPtr(buffer.c_str(), 255), 256));
  EXPECT_EQ(read->getKind(), Kind::UNKNOWN);
  // A missing protocol reads as capnp and not as unknown, unlike a missing kind.
  EXPECT_EQ(read->getProtocol(), Protocol::CAPNP);
  EXPECT_FALSE(read->hasSchema());
  EXPECT_FALSE(read->hasMrVer());
}

TEST(HelloMessage, RefusesWhatDoesNotFitOrDecode) {
  capnp::MallocMessageBuilder message;
  auto hello = message.initRoot<tolva_capnp::HelloMsg>();
  // 250 characters leave 6 of the 256 bytes, too few even for the member name that goes with them.
  hello.setSchema(std::string(250, 'x'));
  EXPECT_THROW(HelloMessage::toString(hello), Exception);

  std::string garbage = "not json";
  garbage.resize(256, '\0');
  // Undecodable text surfaces as kj::Exception, while the length failure above is an Exception.
  EXPECT_THROW(HelloMessage::fromRawBuffer(bytesOf(kj::StringPtr(garbage.c_str()), 256)), kj::Exception);
}

TEST(HelloMessage, ProtocolNames) {
  EXPECT_EQ(toString(Protocol::UNKNOWN), "unknown");
  EXPECT_EQ(toString(Protocol::CAPNP), "capnp");
  EXPECT_EQ(toString(Protocol::HTTP), "http");
  EXPECT_THROW(toString(static_cast<Protocol>(3)), QXInternalException);
}

TEST(ClientWireProtocol, TextForms) {
  EXPECT_EQ(toString(ClientWireProtocol::binmsg), "binmsg");
  // An out-of-range value gives a name here, whereas the HelloMsg protocol's toString throws.
  EXPECT_EQ(toString(static_cast<ClientWireProtocol>(2)), "unknown");
  EXPECT_EQ(fromString("capnp"), ClientWireProtocol::capnp);
  EXPECT_EQ(fromString("Capnp"), std::nullopt);
  EXPECT_EQ(fromString(" capnp"), std::nullopt);

  std::istringstream words("   capnp http");
  auto protocol = ClientWireProtocol::binmsg;
  words >> protocol;
  EXPECT_EQ(protocol, ClientWireProtocol::capnp);
  // The stream operator skips leading blanks, which fromString does not. An unknown word sets the
  // fail state and leaves the target as it was.
  words >> protocol;
  EXPECT_TRUE(words.fail());
  EXPECT_EQ(protocol, ClientWireProtocol::capnp);

  std::ostringstream out;
  out << ClientWireProtocol::binmsg;
  EXPECT_EQ(out.str(), "binmsg");
}

}  // namespace
}  // namespace tolva
