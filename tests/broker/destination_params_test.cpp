/*
 * Covers the value types of a kernel lookup: how descriptors, protocol sets and uids print, how
 * connection settings become URL query parameters, and how an orchestrator's Cap'n Proto result
 * becomes a KernelDescriptor or an exception. The plain tests compare exact text. The
 * OrchestratorResultTest fixture builds a result in its own message, which a test fills with an
 * error or a descriptor before calling convert().
 */
#include "broker/destination_params.h"

#include <sstream>
#include <string>

#include <memory>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"

namespace tolva {
namespace {

// Uses a fresh stream, so no width or fill left from an earlier output affects the text.
template <class T>
std::string printed(T const& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(BrokerPrinters, DescriptorShowsHostAndPortOnly) {
  KernelDescriptor descriptor{"kernel.local", 0, {}, {ClientWireProtocol::capnp}, true, {1, 2, 3}};
  std::ostringstream out;
  // Width and fill would pad a single string to 30 characters. The expected text has no padding,
  // so the printer must not let them through.
  out.width(30);
  out.fill('*');
  out << descriptor;
  EXPECT_EQ(out.str(), "kernel.local:0");
  descriptor.port = 8004;
  EXPECT_EQ(printed(descriptor), "kernel.local:8004");
}

TEST(BrokerPrinters, ProtocolSetsInAscendingOrderEachFollowedBySeparator) {
  EXPECT_EQ(printed(std::set<ClientWireProtocol>{}), "[]");
  EXPECT_EQ(printed(std::set<ClientWireProtocol>{ClientWireProtocol::capnp}), "[capnp, ]");
  // Given as capnp, binmsg but printed the other way round: std::set sorts by enum value, and
  // binmsg has the lower one.
  EXPECT_EQ(printed(std::set<ClientWireProtocol>{ClientWireProtocol::capnp, ClientWireProtocol::binmsg}),
            "[binmsg, capnp, ]");
  // A value outside the enumerators must still print as something, here "unknown".
  EXPECT_EQ(printed(std::set<ClientWireProtocol>{static_cast<ClientWireProtocol>(7)}), "[unknown, ]");
}

// Chains the two converters used for a request, settings to property tree and tree to parameters,
// and joins the result with "&". Nothing is percent-encoded here, so the text shows the raw names
// and values.
std::string query(orchestrator::DeviceConnectionSettings const& settings) {
  auto const tree = PtreeConverter<orchestrator::DeviceConnectionSettings>::convertToPtree(settings);
  auto const params = PtreeConverter<kj::Vector<kj::Url::QueryParam>>::convertFromPtree(tree);
  std::string text;
  for (auto const& p : params) {
    // The separator goes before each parameter except the first, when the text is still empty.
    text += (text.empty() ? "" : "&") + std::string(p.name.cStr()) + "=" + std::string(p.value.cStr());
  }
  return text;
}

TEST(BrokerSettings, BecomeQueryParametersInOrder) {
  // An empty interface keeps its parameter, with nothing after the "=", and AutoLaunch is written
  // as 0 or 1.
  EXPECT_EQ(query({"", orchestrator::AutoLaunch(false), QX_API_VERSION_6}), "interface=&autolaunch=0&api=6");
  EXPECT_EQ(query({"1GbE", orchestrator::AutoLaunch(true), QX_API_VERSION_5}), "interface=1GbE&autolaunch=1&api=5");
}

TEST(BrokerSettings, ChildrenOfChildrenAreNotParameters) {
  boost::property_tree::ptree tree;
  // The dot is a path separator in a property tree: this makes a child "a" without data, which has
  // a child "b". At the top level there are thus two entries, "a" with an empty value and "c" with
  // "x", and "deep" appears nowhere.
  tree.put("a.b", "deep");
  tree.put("c", "x");
  auto const params = PtreeConverter<kj::Vector<kj::Url::QueryParam>>::convertFromPtree(tree);
  // Stops the test here on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(std::string(params[0].name.cStr()), "a");
  EXPECT_EQ(std::string(params[0].value.cStr()), "");
}

TEST(BrokerDestination, ApiLevelOfEitherAlternative) {
  EXPECT_EQ(DestinationParams::qxConnection(QX_API_VERSION_4).apiLevel(), QX_API_VERSION_4);
  auto const device = DestinationParams::deviceConnection(
      DeviceSerial(std::string("dev8")), {"USB", orchestrator::AutoLaunch(false), QX_API_VERSION_5});
  EXPECT_EQ(device.apiLevel(), QX_API_VERSION_5);
  // The interface text is kept as given; it is not turned into an enum or changed in case at this
  // stage.
  EXPECT_EQ(std::get<DeviceConnectionParams>(device.destination()).connectionSettings.interface, "USB");
}

TEST(BrokerUid, CanonicalLowerCaseText) {
  boost::uuids::uuid raw{};
  // Bytes A0 to AF, all different, so a swapped byte or group would show in the text. Their hex
  // letters show the lower case.
  for (std::size_t i = 0; i < raw.size(); ++i) raw.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(toString(KernelUid(raw)), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

// Builds an orchestrator result, converts it and returns the record.
class OrchestratorResultTest : public ::testing::Test {
 protected:
  utils::ts::ExceptionOr<KernelDescriptor> convert() {
    // Starts with an exception that no test expects, so a conversion that leaves the output alone
    // cannot pass for a success or for one of the expected failures.
    utils::ts::ExceptionOr<KernelDescriptor> out(std::make_exception_ptr(std::runtime_error("untouched")));
    CapnpTrait<utils::ts::ExceptionOr<KernelDescriptor>, OrchestratorResult>::fromCapnp(result.asReader(), out);
    return out;
  }
  OrchestratorResult::Builder withError(tolva_capnp::Orchestrator::ErrorCode code, char const* message) {
    auto err = result.initErr();
    err.setCode(code);
    // With a null message the field stays unset, which differs from setting an empty text.
    if (message != nullptr) err.setMessage(message);
    return result;
  }
  // The length is a parameter so that a test can write a uid that is not 16 bytes long. Byte i
  // holds i + 1, so the last of 16 holds 16.
  tolva_capnp::KernelDescriptor::Builder withDescriptor(std::size_t uidBytes) {
    auto ok = result.initOk();
    ok.setHost("10.0.0.2");
    ok.setPort(8004);
    ok.setProtocol(tolva_capnp::ClientWireProtocol::BINMSG);
    auto uid = ok.initUid(static_cast<unsigned>(uidBytes));
    for (std::size_t i = 0; i < uidBytes; ++i) uid[i] = static_cast<capnp::byte>(i + 1);
    ok.setVersion("23.2.1234");
    return ok;
  }

  // Owns the memory that result points into, so it has to be declared before result and outlive
  // it.
  std::unique_ptr<capnp::MallocMessageBuilder> message = std::make_unique<capnp::MallocMessageBuilder>();
  OrchestratorResult::Builder result = message->initRoot<OrchestratorResult>();
};

TEST_F(OrchestratorResultTest, ErrorsBecomeServerExceptionsWithTheirResultCode) {
  using Code = tolva_capnp::Orchestrator::ErrorCode;
  struct Case {
    Code code;
    QXResult_enum expected;
  };
  // Covers two codes with their own result, two sharing 0x801F or falling back to it, a number
  // without an enumerator, and OK inside an error.
  for (auto const& c : {Case{Code::KERNEL_NOT_FOUND, static_cast<QXResult_enum>(0x801B)},
                        Case{Code::BAD_REQUEST, static_cast<QXResult_enum>(0x801F)},
                        Case{Code::ILLEGAL_DEVICE_IDENTIFIER, static_cast<QXResult_enum>(0x801F)},
                        Case{static_cast<Code>(12), QX_ERROR_GENERAL},
                        // An error naming no failure must not turn into success.
                        Case{Code::OK, QX_ERROR_GENERAL}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // initErr() replaces the error of the previous round, so the one message serves all the cases.
    withError(c.code, "M");
    auto const out = convert();
    ASSERT_TRUE(out.hasException());
    try {
      // An exception of another type is not caught below and fails the test.
      std::rethrow_exception(out.exception());
    } catch (ApiServerException const& e) {
      EXPECT_EQ(e.code().value(), c.expected);
      EXPECT_NE(std::string(e.what()).find("Extended information: M"), std::string::npos) << e.what();
    }
  }
}

TEST_F(OrchestratorResultTest, ErrorWithoutMessage) {
  withError(tolva_capnp::Orchestrator::ErrorCode::DEVICE_IN_USE, nullptr);
  EXPECT_THROW(std::rethrow_exception(convert().exception()), ApiServerException);
}

TEST_F(OrchestratorResultTest, DescriptorIsRead) {
  withDescriptor(16);
  auto out = convert();
  ASSERT_TRUE(out.hasValue());
  auto const& d = out.unwrap();
  EXPECT_EQ(d.host, "10.0.0.2");
  EXPECT_EQ(d.port, 8004);
  EXPECT_EQ(d.protocols, std::set<ClientWireProtocol>{ClientWireProtocol::binmsg});
  // The last byte is 16 only if all 16 bytes were copied in order from the start.
  EXPECT_EQ(d.uid.data[15], 16);
  EXPECT_EQ(d.version, (VersionTriple{23, 2, 1234}));
}

TEST_F(OrchestratorResultTest, UnreadableDescriptorIsAnInternalFailure) {
  for (int variant : {0, 1}) {
    SCOPED_TRACE(variant);
    // Variant 0 has a uid one byte short; variant 1 has a full uid and a protocol number the
    // conversion cannot map.
    auto d = withDescriptor(variant == 0 ? 15 : 16);
    // Has to come after withDescriptor(), which writes BINMSG into the same field.
    if (variant == 1) d.setProtocol(static_cast<tolva_capnp::ClientWireProtocol>(2));
    auto const out = convert();
    ASSERT_TRUE(out.hasException());
    try {
      std::rethrow_exception(out.exception());
      FAIL();
    } catch (ApiInternalException const& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to parse message from the server. Exception: "), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tolva
