/*
 * Checks how the client judges a server's hello and which exception and log record a refusal
 * gives. The first tests pad a JSON text to 256 bytes, pass it straight to the parser and reduce
 * the result to a type and a message, with a LogCapture alive around the call. The last two run
 * the whole handshake over an in-memory pipe, whose event loop has to outlive the promises and
 * streams made on it.
 */
#include "connection/pre_capnp_handshake.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "base/errors/qx_io_exceptions.h"
#include "base/utils/version/cal_ver.h"
#include "base/utils/version/meridan_version.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ServerType = PreCapnpHandshake::ServerType;

std::string const unrecognised =
    "The server cannot be recognized as a Quenvar Server. Please make sure host and port are correct.";
std::string const incompatible =
    "Incompatible server version. Please ensure the client and server run on the same Meridan version.";

// A hello as a server would send it: JSON, line feed, spaces, NUL at byte 255.
std::string wire(std::string const& json) {
  std::string bytes = json + "\n";
  // Pads or cuts to 255 bytes, so the result is 256 bytes whatever the JSON; a JSON text of more
  // than 254 bytes would lose its line feed or its end.
  bytes.resize(255, ' ');
  bytes.push_back('\0');
  return bytes;
}

kj::ArrayPtr<kj::byte const> bytesOf(std::string const& text) {
  return kj::arrayPtr(reinterpret_cast<kj::byte const*>(text.data()), text.size());
}

std::string const clientProduct = toString(getMeridanVersion());

struct Outcome {
  std::string type;  // "ok", "io" (QXIOInternalException) or "base" (any other tolva::Exception)
  std::string message;
};

Outcome check(std::string const& bytes, ServerType expected = ServerType::orchestrator) {
  // The narrower exception is caught first, since the handler for Exception would take it too and
  // report "base". Anything that is no tolva::Exception escapes and fails the test.
  try {
    PreCapnpHandshake::parseAndCheckHelloMessage(bytesOf(bytes), expected);
    return {"ok", ""};
  } catch (QXIOInternalException const& e) {
    return {"io", e.what()};
  } catch (Exception const& e) {
    return {"base", e.what()};
  }
}

TEST(PreCapnpHandshake, VersionRules) {
  struct Case {
    std::string json;
    std::string type;
    std::string message;
  };
  // Major version 1 passes with each minor tried here, and so does a hello without a schema. A
  // refusal says 'unknown' when the hello has no mrVer; with an mrVer equal to the client's own,
  // neither side can be called older, so the text is the one about incompatible versions.
  std::vector<Case> const cases = {
      {R"({"kind":"orchestrator"})", "ok", ""},
      {R"({"kind":"orchestrator","schema":"1.0.0"})", "ok", ""},
      {R"({"kind":"orchestrator","schema":"1.11.0","mrVer":"20.01.1"})", "ok", ""},
      {R"({"kind":"orchestrator","schema":"1.99.7"})", "ok", ""},
      {R"({"kind":"orchestrator","schema":"0.9.0"})", "base",
       "The server version is too old. The server runs on version 'unknown' but the client runs on version '" +
           clientProduct + "'. Please update the Meridan Software."},
      {R"({"kind":"orchestrator","schema":"2.0.0"})", "io",
       "The client version is too old to connect to the data server. The client is on version " + clientProduct +
           " while the server is on version unknown"},
      {R"({"kind":"orchestrator","schema":"0.9.0","mrVer":")" + clientProduct + R"("})", "io", incompatible},
      {R"({"kind":"orchestrator","schema":"2.0.0","mrVer":")" + clientProduct + R"("})", "io", incompatible},
      {R"({"kind":"orchestrator","schema":"one"})", "base", "Invalid version expression: 'one'."},
  };
  for (auto const& c : cases) {
    testing::LogCapture capture;
    auto const outcome = check(wire(c.json));
    EXPECT_EQ(outcome.type, c.type) << c.json;
    EXPECT_EQ(outcome.message, c.message) << c.json;
    // A schema that cannot be read, such as 'one', is refused too, but without the record about
    // incompatible protocol versions, so it counts as no mismatch.
    bool const mismatch = c.type != "ok" && c.message.find("Invalid") == std::string::npos;
    auto const messages = capture.messages();
    EXPECT_EQ(!messages.empty() && messages.front().rfind("Connection to server failed. Incompatible protocol version. "
                                                           "The server schema version is '",
                                                           0) == 0,
              mismatch)
        << c.json;
  }
}

TEST(PreCapnpHandshake, KindMustBeTheExpectedOne) {
  // Opened before both calls, so the list compared below also shows that the accepted hello logged
  // nothing.
  testing::LogCapture capture;
  auto const kernelHello = wire(R"({"kind":"qrb","schema":"1.11.0","protocol":"http"})");
  EXPECT_EQ(check(kernelHello, ServerType::kernel).type, "ok");
  auto const outcome = check(kernelHello, ServerType::orchestrator);
  EXPECT_EQ(outcome.type, "io");
  EXPECT_EQ(outcome.message,
            "The server is not supported. This usually indicates a outdated client. Please update the client to the "
            "latest Meridan release.");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{R"(Connection to server failed. Unkown server type "qrb"'. Expected: "orchestrator")"}));
  EXPECT_EQ(check(kernelHello, static_cast<ServerType>(3)).message, "Unrecognized server type");
}

TEST(PreCapnpHandshake, RefusesUnterminatedOrUnreadableHellos) {
  {
    testing::LogCapture capture;
    auto unterminated = wire(R"({"kind":"orchestrator"})");
    // Byte 255 is the terminator; the JSON before it stays readable, so only the missing NUL can
    // cause the refusal.
    unterminated[255] = ' ';
    EXPECT_EQ(check(unterminated).message, unrecognised);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0],
              "Failed to parse the hello message from the server. Error: The server sent a hello message without null "
              "termination. This is not accepted.. Received bytes: " +
                  unterminated);
  }
  testing::LogCapture capture;
  auto const garbage = wire("this is no json");
  auto const outcome = check(garbage);
  EXPECT_EQ(outcome.type, "io");
  EXPECT_EQ(outcome.message, unrecognised);
  ASSERT_EQ(capture.messages().size(), 1u);
  auto const record = capture.messages()[0];
  // Only the start and the last 256 bytes of the record are compared, which leaves the parser's
  // own error text between them free.
  EXPECT_EQ(record.rfind("Failed to parse the hello message from the server. Error: ", 0), 0u);
  EXPECT_EQ(record.substr(record.size() - 256), garbage);  // every received byte, NUL included
}

class HandshakeOverPipe : public ::testing::Test {
 protected:
  std::unique_ptr<kj::AsyncIoContext> io = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  // Runs after the locals of the test body are gone, so no promise or pipe end is left when the
  // loop is destroyed.
  void TearDown() override { io.reset(); }
};

TEST_F(HandshakeOverPipe, HandsTheStreamBackAfterTheHello) {
  auto pipe = kj::newTwoWayPipe();
  auto const hello = HelloMessage::make(tolva_capnp::HelloMsg::Kind::ORCHESTRATOR, "1.11.0",
                                        tolva_capnp::HelloMsg::Protocol::HTTP);
  std::string const sent = std::string(hello.begin(), hello.size()) + "next";
  // Not waited for yet: the pipe has no buffer, so this write ends only once a reader has taken
  // the last byte, and waiting here would block for good. The text has to stay alive until then.
  auto writing = pipe.ends[1]->write(sent.data(), sent.size());
  auto result =
      PreCapnpHandshake::doClientSideHandshake(kj::mv(pipe.ends[0]), ServerType::orchestrator).wait(io->waitScope);
  auto& handshake = result.unwrap();
  EXPECT_EQ(handshake.protocol, tolva_capnp::HelloMsg::Protocol::HTTP);
  EXPECT_EQ(handshake.schemaVersion, SemVer(1, 11, 0));
  char next[4];
  handshake.stream->read(next, 4).wait(io->waitScope);
  writing.wait(io->waitScope);
  EXPECT_EQ(std::string(next, 4), "next");
}

TEST_F(HandshakeOverPipe, ShortHelloIsAConnectionReset) {
  auto pipe = kj::newTwoWayPipe();
  auto handshake = PreCapnpHandshake::doClientSideHandshake(kj::mv(pipe.ends[0]), ServerType::kernel);
  pipe.ends[1]->write("{}", 2).wait(io->waitScope);
  // Dropping the end closes the stream after 2 bytes, well short of a whole hello.
  pipe.ends[1] = nullptr;
  auto result = std::move(handshake).wait(io->waitScope);
  EXPECT_THROW(result.unwrap(), QXIOConnectionResetException);
}

}  // namespace
}  // namespace tolva
