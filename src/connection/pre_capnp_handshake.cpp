/*
 * Reads the server's fixed-length hello from a new stream, parses it, and refuses a server whose
 * schema major version or kind does not fit. The coroutine at the end drives the steps in order:
 * read, parse, version check, kind check. A failed check leaves as an exception, so a result with
 * the stream in it exists only once both checks have passed. Details of a refusal go to the debug
 * log, while the exception carries text meant for the user.
 */
#include "connection/pre_capnp_handshake.h"

#include <string>

#include <capnp/compat/json.h>
#include <capnp/dynamic.h>

#include "async/stream.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/logging/log_record.h"
#include "base/utils/version/cal_ver.h"
#include "base/utils/version/meridan_version.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace tolva {
namespace {

using HelloMsg = tolva_capnp::HelloMsg;

constexpr std::size_t helloLength = HelloMsg::FIXED_LENGTH;

// Worked out on the first call and kept for the life of the process, so the returned reference
// stays valid.
CalVer const& clientProductVersion() {
  static CalVer const version = getMeridanVersion();
  return version;
}

// Builds the exception without throwing it, so that BOOST_THROW_EXCEPTION records the caller's
// place. The parse error itself reaches only the debug log.
QXIOInternalException failedToParseJson(std::string const& error, kj::ArrayPtr<kj::byte const> const& bytes) {
  TOLVA_LOG(debug) << "Failed to parse the hello message from the server. Error: " << error
                   << ". Received bytes: " << std::string(bytes.asChars().begin(), bytes.size());
  return QXIOInternalException(
      "The server cannot be recognized as a Quenvar Server. Please make sure host and port are correct.");
}

SemVer schemaVersionOf(HelloMsg::Reader const& hello) {
  // A hello without a schema field counts as version 1.0.0, so it passes only a client whose major
  // version is 1.
  return hello.hasSchema() ? SemVer(std::string_view(hello.getSchema().cStr(), hello.getSchema().size()))
                           : SemVer(1, 0, 0);
}

// Goes through DynamicEnum because the number may have no name in this client's schema; the codec
// then writes the bare number.
std::string kindAsJson(std::uint16_t kind) {
  capnp::JsonCodec codec;
  auto const schema = capnp::Schema::from<HelloMsg::Kind>();
  return codec.encode(capnp::DynamicValue::Reader(capnp::DynamicEnum(schema, kind)), capnp::Type(schema)).cStr();
}

void checkVersions(HelloMsg::Reader const& hello) {
  auto const client = PreCapnpHandshake::clientVersion();
  auto const server = schemaVersionOf(hello);
  // Only the major version decides: 1.4.0 against 1.9.2 passes, 2.0.0 against 1.9.2 does not. The
  // product versions read below merely choose the message.
  if (server.major() == client.major()) {
    return;
  }
  TOLVA_LOG(debug) << "Connection to server failed. Incompatible protocol version. The server schema version is '"
                   << toString(server) << "' but the client is on version '" << toString(client) << "'.";
  CalVer const serverProduct(std::string(hello.getMrVer().cStr()));
  auto const& clientProduct = clientProductVersion();
  // An unset server version must not count as equal to the client's; it is reported as "unknown"
  // instead.
  bool const sameProduct = isSet(serverProduct) && serverProduct == clientProduct;
  std::string const serverProductText = isSet(serverProduct) ? toString(serverProduct) : std::string("unknown");
  if (sameProduct) {
    BOOST_THROW_EXCEPTION(QXIOInternalException(
        "Incompatible server version. Please ensure the client and server run on the same Meridan version."));
  }
  // The majors differ here, so server 1 with client 2 ends in this branch, and server 3 with
  // client 2 falls through to the last throw.
  if (server.major() < client.major()) {
    BOOST_THROW_EXCEPTION(Exception("The server version is too old. The server runs on version '" +
                                    serverProductText + "' but the client runs on version '" +
                                    toString(clientProduct) + "'. Please update the Meridan Software."));
  }
  BOOST_THROW_EXCEPTION(QXIOInternalException(
      "The client version is too old to connect to the data server. The client is on version " +
      toString(clientProduct) + " while the server is on version " + serverProductText));
}

void checkKind(HelloMsg::Reader const& hello, PreCapnpHandshake::ServerType expected) {
  auto const expectedNumber = static_cast<std::uint16_t>(expected);
  if (expectedNumber > 2) {
    BOOST_THROW_EXCEPTION(QXIOInternalException("Unrecognized server type"));
  }
  // Compared as plain numbers, so a kind this client has no name for is simply unequal and gets
  // refused.
  auto const kind = static_cast<std::uint16_t>(hello.getKind());
  if (kind == expectedNumber) {
    return;
  }
  TOLVA_LOG(debug) << "Connection to server failed. Unkown server type " << kindAsJson(kind)
                   << "'. Expected: " << kindAsJson(expectedNumber);
  BOOST_THROW_EXCEPTION(QXIOInternalException(
      "The server is not supported. This usually indicates a outdated client. Please update the client to the "
      "latest Meridan release."));
}

}  // namespace

SemVer PreCapnpHandshake::clientVersion() {
  static SemVer const version(std::string_view(tolva_capnp::Session::CAPABILITY_VERSION.get().cStr()));
  return version;
}

kj::Own<HelloMsg::Reader> PreCapnpHandshake::parseHelloMessage(kj::ArrayPtr<kj::byte const> const& bytes) {
  // The empty test has to come first: with size 0, the index size() - 1 would wrap around and read
  // outside the buffer.
  if (bytes.size() == 0 || bytes[bytes.size() - 1] != 0) {
    BOOST_THROW_EXCEPTION(
        failedToParseJson("The server sent a hello message without null termination. This is not accepted.", bytes));
  }
  try {
    return HelloMessage::fromRawBuffer(bytes);
  } catch (kj::Exception const& e) {
    BOOST_THROW_EXCEPTION(failedToParseJson(e.getDescription().cStr(), bytes));
  }
}

void PreCapnpHandshake::checkServerHelloMessage(HelloMsg::Reader const& hello, ServerType expected) {
  // Versions go first, so a server that differs in both major version and kind is reported as a
  // version mismatch.
  checkVersions(hello);
  checkKind(hello, expected);
}

kj::Own<HelloMsg::Reader> PreCapnpHandshake::parseAndCheckHelloMessage(kj::ArrayPtr<kj::byte const> const& bytes,
                                                                       ServerType expected) {
  auto hello = parseHelloMessage(bytes);
  checkServerHelloMessage(*hello, expected);
  return hello;
}

kj_asio::Hopefully<PreCapnpHandshake::HandshakeResult> PreCapnpHandshake::doClientSideHandshake(
    kj::Own<kj::AsyncIoStream>&& stream, ServerType expected) {
  // Locals of the coroutine: the read that refers to them is cancelled before
  // they go when the handshake is dropped.
  auto owned = kj::mv(stream);
  auto buffer = kj::heapArray<kj::byte>(helloLength);
  co_await kj_asio::read(*owned, buffer.asPtr());
  auto hello = parseAndCheckHelloMessage(kj::ArrayPtr<kj::byte const>(buffer.begin(), buffer.size()), expected);
  co_return HandshakeResult{kj::mv(owned), schemaVersionOf(*hello), hello->getProtocol()};
}

}  // namespace tolva
