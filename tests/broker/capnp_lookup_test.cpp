/*
 * Runs device and self lookups of a CapnpConnectionsProvider against a fake Cap'n Proto server at
 * the other end of a KJ two-way pipe. The fake notes the settings of a request in an
 * OrchestratorLog and takes its reply from the same log, so a test sets the answer before a lookup
 * and reads the request after it. A successful lookup ends in a RecordingFactory, whose log shows
 * the host, port and API level of the launch. Client and server share one event loop, so neither
 * side advances until a test waits or polls.
 */
#include <memory>
#include <string>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "base/errors/client_exceptions.h"
#include "broker/capnp_connections_provider.h"
#include "broker/recording_factory.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::FactoryLog;
using testing::RecordingFactory;

enum class Answer { descriptor, remoteDescriptor, error, empty, never };

// The three settings vectors grow on device lookups but not on self lookups, so their indexes
// match those of calls only while a test makes no self lookup.
struct OrchestratorLog {
  std::vector<std::string> calls;  // "self" or the device id
  std::vector<tolva_capnp::DeviceInterface> interfaces;
  std::vector<bool> disableAutoLaunch;
  std::vector<std::uint8_t> apiLevels;
  // Read while a request is being handled, so a change takes effect for the next lookup without
  // rebuilding the server.
  Answer answer = Answer::descriptor;
};

class FakeOrchestrator final : public tolva_capnp::Orchestrator::Server {
 public:
  // Keeps a reference: the log must outlive the server. In the fixture it does, being declared
  // before serverHolder and so destroyed after it.
  explicit FakeOrchestrator(OrchestratorLog& log) : log_(log) {}

 protected:
  kj::Promise<void> getKernelInfo(GetKernelInfoContext context) override {
    auto params = context.getParams();
    log_.calls.emplace_back(params.getDevice().getDeviceId().cStr());
    log_.interfaces.push_back(params.getDevConnSettings().getInterface());
    log_.disableAutoLaunch.push_back(params.getDevConnSettings().getDisableKernelAutoLaunch());
    log_.apiLevels.push_back(params.getDevConnSettings().getApiLevel());
    return answer(context.getResults());
  }
  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    log_.calls.emplace_back("self");
    return answer(context.getResults());
  }

 private:
  template <class Results>
  kj::Promise<void> answer(Results results) {
    switch (log_.answer) {
      case Answer::never:
        // The call stays open, which leaves the client's lookup pending until the connection goes.
        return kj::NEVER_DONE;
      case Answer::empty:
        // The call completes normally but neither ok nor err was written, so the client gets a
        // valid reply without an answer in it.
        return kj::READY_NOW;
      case Answer::error: {
        auto err = results.initResult().initErr();
        err.setCode(tolva_capnp::Orchestrator::ErrorCode::DEVICE_IN_USE);
        err.setMessage("M");
        return kj::READY_NOW;
      }
      // Serves descriptor and remoteDescriptor, which differ in nothing but the isRemote flag set
      // below.
      default: {
        auto ok = results.initResult().initOk();
        ok.setHost("kernel-host");
        ok.setPort(8100);
        ok.setProtocol(tolva_capnp::ClientWireProtocol::CAPNP);
        // A UUID has 16 bytes. New Cap'n Proto lists are zeroed, so bytes 1 to 15 stay 0 after the
        // first is set.
        auto uid = ok.initUid(16);
        uid[0] = 0xAB;
        ok.setIsRemote(log_.answer == Answer::remoteDescriptor);
        ok.setVersion("1.11.0");
        return kj::READY_NOW;
      }
    }
  }
  OrchestratorLog& log_;
};

class CapnpLookupTest : public ::testing::Test {
 protected:
  CapnpLookupTest() {
    auto pipe = io.provider->newTwoWayPipe();
    serverHolder = std::make_unique<capnp::TwoPartyServer>(kj::heap<FakeOrchestrator>(orchestrator));
    serverHolder->accept(std::move(pipe.ends[1]));
    provider = std::make_unique<CapnpConnectionsProvider>("server-host", std::move(pipe.ends[0]),
                                                          std::make_unique<RecordingFactory>(factory));
  }
  // The serial is given in lower case, while the fake receives "DEV1234": the lookup changes the
  // case on the way to the wire.
  static DestinationParams device(std::string interface, bool autoLaunch, QXAPIVersion_enum level) {
    return DestinationParams::deviceConnection(DeviceSerial(std::string("dev1234")),
                                               {std::move(interface), orchestrator::AutoLaunch(autoLaunch), level});
  }
  // wait() turns the shared loop, so the fake server handles the request inside this call too.
  utils::ts::ExceptionOr<KernelConnection> run(DestinationParams const& destination) {
    return provider->newConnectionFor(destination).wait(io.waitScope);
  }
  // Rethrows the stored exception so that the catch clause checks its type. An exception that is
  // not an E leaves the function and fails the test.
  template <class E>
  std::string failureText(utils::ts::ExceptionOr<KernelConnection> const& record, int code) {
    try {
      std::rethrow_exception(record.exception());
    } catch (E const& e) {
      EXPECT_EQ(e.code().value(), code);
      return e.what();
    }
  }

  // Declared first and so destroyed last: the server, the provider and the pipe ends depend on its
  // event loop. The pointer keeps KJ's potentially throwing destructor out of the fixture, whose
  // base destructor does not allow one.
  std::unique_ptr<kj::AsyncIoContext> ioHolder = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::AsyncIoContext& io = *ioHolder;
  OrchestratorLog orchestrator;
  FactoryLog factory;
  std::unique_ptr<capnp::TwoPartyServer> serverHolder;
  std::unique_ptr<CapnpConnectionsProvider> provider;
};

TEST_F(CapnpLookupTest, DeviceLookupSendsItsSettingsAndLaunchesAtTheServerHost) {
  auto kernel = run(device("1gbe", true, QX_API_VERSION_6)).unwrap();
  EXPECT_EQ(kernel.uid.get().data[0], 0xAB);
  ASSERT_EQ(orchestrator.calls, std::vector<std::string>{"DEV1234"});
  EXPECT_EQ(orchestrator.interfaces[0], tolva_capnp::DeviceInterface::IP);
  // The wire flag has the opposite sense of the setting: AutoLaunch(true) travels as
  // disableKernelAutoLaunch = false.
  EXPECT_FALSE(orchestrator.disableAutoLaunch[0]);
  EXPECT_EQ(orchestrator.apiLevels[0], 6);
  ASSERT_EQ(factory.launched.size(), 1u);
  // The descriptor says "kernel-host", but it is not marked remote, so the host given to the
  // provider is used instead.
  EXPECT_EQ(factory.launched[0].host, "server-host");
  EXPECT_EQ(factory.launched[0].port, 8100);
  EXPECT_EQ(factory.launched[0].apiLevel, QX_API_VERSION_6);
}

TEST_F(CapnpLookupTest, InterfaceTextsAndRemoteKernels) {
  orchestrator.answer = Answer::remoteDescriptor;
  // Spaces and letter case do not matter (" usb " is USB), an unrecognised text becomes UNKNOWN
  // and an empty one NONE. The three lookups share one connection.
  for (auto const* text : {" usb ", "foo", ""}) ASSERT_TRUE(run(device(text, false, QX_API_VERSION_5)).hasValue());
  EXPECT_EQ(orchestrator.interfaces, (std::vector<tolva_capnp::DeviceInterface>{
                                         tolva_capnp::DeviceInterface::USB, tolva_capnp::DeviceInterface::UNKNOWN,
                                         tolva_capnp::DeviceInterface::NONE}));
  EXPECT_TRUE(orchestrator.disableAutoLaunch[0]);
  EXPECT_EQ(orchestrator.apiLevels[0], 5);
  EXPECT_EQ(factory.launched[0].host, "kernel-host");
}

TEST_F(CapnpLookupTest, SelfLookupLaunchesAtTheDestinationLevel) {
  ASSERT_TRUE(run(DestinationParams::qxConnection(QX_API_VERSION_4)).hasValue());
  EXPECT_EQ(orchestrator.calls, std::vector<std::string>{"self"});
  ASSERT_EQ(factory.launched.size(), 1u);
  // The answer carries no API level, so level 4 can have come only from the destination.
  EXPECT_EQ(factory.launched[0].apiLevel, QX_API_VERSION_4);
}

TEST_F(CapnpLookupTest, EmptyAndErrorAnswersLaunchNothing) {
  {
    // The inner scope ends the log capture before the second lookup, which is about the error
    // answer.
    orchestrator.answer = Answer::empty;
    ::tolva::testing::LogCapture capture;
    auto const text = failureText<ApiInternalException>(run(device("", false, QX_API_VERSION_6)), 0x800F);
    EXPECT_NE(text.find("Received non-conformant response from orchestrator."), std::string::npos);
    auto const messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Orchestrator returned an empty response, which is not allowed"),
              messages.end());
  }
  orchestrator.answer = Answer::error;
  auto const text = failureText<ApiServerException>(run(device("", false, QX_API_VERSION_6)), 0x8015);
  EXPECT_NE(text.find("Extended information: M"), std::string::npos);
  EXPECT_TRUE(factory.launched.empty());
}

TEST_F(CapnpLookupTest, ClosedStreamMidLookupIsAConnectionError) {
  orchestrator.answer = Answer::never;
  auto pending = provider->newConnectionFor(device("", false, QX_API_VERSION_6));
  // Polling runs the loop until it is idle, so the request is already under way when the server is
  // dropped below. Without it the test would cover a lookup that had not started.
  EXPECT_FALSE(pending.poll(io.waitScope));
  serverHolder.reset();  // the server side goes away with its socket
  auto const record = std::move(pending).wait(io.waitScope);
  // The returned text is not needed; the type and the code are checked inside the call.
  failureText<ApiConnectionException>(record, 0x800C);
  EXPECT_TRUE(factory.launched.empty());
}

}  // namespace
}  // namespace tolva
