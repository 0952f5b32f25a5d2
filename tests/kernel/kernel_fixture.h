#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "kernel/capn_proto_connection.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::kernel_test {

// A reply as the RPC system hands it over, built by hand.
template <class Results>
capnp::Response<Results> makeResponse(kj::Function<void(typename Results::Builder)> fill) {
  struct Hook final : capnp::ResponseHook {
    capnp::MallocMessageBuilder message;
  };
  auto hook = kj::heap<Hook>();
  fill(hook->message.template initRoot<Results>());
  auto reader = hook->message.template getRoot<Results>().asReader();
  return capnp::Response<Results>(reader, kj::mv(hook));
}

// One streamed value as the sink saw it.
struct Pushed {
  std::string path;
  tolva_capnp::Value::Which which;
  double number = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t vectorValueType = 0;
  std::size_t vectorBytes = 0;
};

// Keeps what it is pushed and lets a test wait for a count.
class RecordingSink final : public Sink<tolva_capnp::AnnotatedValue::Reader> {
 public:
  ~RecordingSink() noexcept override {}
  void push(tolva_capnp::AnnotatedValue::Reader value) override {
    auto const v = value.getValue();
    double number = 0;
    if (v.which() == tolva_capnp::Value::DOUBLE) number = v.getDouble();
    if (v.which() == tolva_capnp::Value::INT64) number = static_cast<double>(v.getInt64());
    Pushed pushed{value.getMetadata().getPath().cStr(), v.which(), number, value.getMetadata().getTimestamp()};
    if (v.which() == tolva_capnp::Value::VECTOR_DATA) {
      pushed.vectorValueType = v.getVectorData().getValueType();
      pushed.vectorBytes = v.getVectorData().getData().size();
    }
    values.push_back(std::move(pushed));
    if (waiter_ && values.size() >= target_) {
      waiter_->fulfill();
      waiter_ = nullptr;
    }
  }

  kj::Promise<void> waitFor(std::size_t count) {
    if (values.size() >= count) return kj::READY_NOW;
    auto paf = kj::newPromiseAndFulfiller<void>();
    target_ = count;
    waiter_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
  }

  std::vector<Pushed> values;

 private:
  kj::Own<kj::PromiseFulfiller<void>> waiter_;
  std::size_t target_ = 0;
};

// qxsim in-process on 127.0.0.1, port 0, and a kernel connection on this
// thread's kj loop. Every wait is bounded by a watchdog so that a broken peer
// fails the test instead of hanging it; nothing sleeps.
class KernelTest : public ::testing::Test {
 protected:
  ~KernelTest() noexcept override {}
  // Test nodes beside the device's own: under test/ a write-only leaf before
  // two readable doubles, in this tree order; under other/ a text, a complex
  // and a vector.
  static void addTestNodes(sim::NodeStore& store) {
    store.add(sim::NodeSpec{"/dev1234/test/a", sim::NodeType::real, sim::propWrite | sim::propSetting, 0.0});
    store.add(sim::NodeSpec{"/dev1234/test/b", sim::NodeType::real,
                            sim::propRead | sim::propWrite | sim::propSetting, 1.5});
    store.add(sim::NodeSpec{"/dev1234/test/c", sim::NodeType::real,
                            sim::propRead | sim::propWrite | sim::propSetting, 2.5});
    store.add(sim::NodeSpec{"/dev1234/other/text", sim::NodeType::string,
                            sim::propRead | sim::propWrite | sim::propSetting, std::string("abc")});
    store.add(sim::NodeSpec{"/dev1234/other/z", sim::NodeType::complex,
                            sim::propRead | sim::propWrite | sim::propSetting, std::complex<double>(1, 2)});
    store.add(sim::NodeSpec{"/dev1234/other/vec", sim::NodeType::vector,
                            sim::propRead | sim::propWrite | sim::propSetting, sim::VectorValue{}});
  }

  void startServer(std::string schema = "1.11.0",
                   tolva_capnp::HelloMsg::Kind kind = tolva_capnp::HelloMsg::Kind::QRB) {
    sim::SimOptions options;
    options.hello.schema = std::move(schema);
    options.hello.kind = kind;
    server_ = std::make_unique<sim::SimServer>(options);
    addTestNodes(server_->store());
    ports_ = server_->start();
    port_ = ports_.kernel("dev1234");
  }

  // Connects a new client to the device's kernel.
  void connectClient(std::string schema = "1.11.0") {
    startServer(std::move(schema));
    client_ = makeClient();
    await(client_->connect("127.0.0.1", port_, QX_API_VERSION_6));
  }

  std::unique_ptr<CapnProtoConnection> makeClient() {
    return std::make_unique<CapnProtoConnection>(io_.provider->getNetwork(), io_.provider->getTimer(), sink_);
  }

  template <class T>
  utils::ts::ExceptionOr<T> settle(kj_asio::Hopefully<T>&& promise) {
    using Record = utils::ts::ExceptionOr<T>;
    auto const patience = testing::kPatience.count() * kj::SECONDS;
    auto watchdog = io_.provider->getTimer().afterDelay(patience).then([]() -> Record {
      KJ_FAIL_REQUIRE("the test's watchdog expired");
    });
    return std::move(promise).promise().exclusiveJoin(kj::mv(watchdog)).wait(io_.waitScope);
  }

  template <class T>
  T await(kj_asio::Hopefully<T>&& promise) {
    if constexpr (std::is_void_v<T>) {
      settle(std::move(promise)).unwrap();
    } else {
      return settle(std::move(promise)).unwrap();
    }
  }

  void wait(kj::Promise<void>&& promise) {
    auto const patience = testing::kPatience.count() * kj::SECONDS;
    auto watchdog = io_.provider->getTimer().afterDelay(patience).then([] {
      KJ_FAIL_REQUIRE("the test's watchdog expired");
    });
    promise.exclusiveJoin(kj::mv(watchdog)).wait(io_.waitScope);
  }

  // One request and its reply: everything the server sent before it has been
  // read here, and everything sent from here before it has reached the server.
  void roundTrip() { await(client_->listNodes(NodePaths(std::string("/dev1234/test/b")), 0)); }

  std::vector<sim::WireRecord> calls(std::string const& method) const {
    std::vector<sim::WireRecord> out;
    for (auto& r : server_->wireLog()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  std::vector<std::string> callNames() const {
    std::vector<std::string> out;
    for (auto& r : server_->wireLog()) out.push_back(r.method);
    return out;
  }

  template <class E, class T>
  E expectFailure(kj_asio::Hopefully<T>&& promise) {
    auto record = settle(std::move(promise));
    EXPECT_TRUE(record.hasException());
    try {
      record.unwrap();
    } catch (E const& e) {
      return e;
    } catch (std::exception const& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    throw std::logic_error("no exception of the expected type");
  }

  // Releases the client before the loop it lives on.
  void TearDown() override { client_.reset(); }

  kj::AsyncIoContext io_ = kj::setupAsyncIo();
  RecordingSink sink_;
  std::unique_ptr<sim::SimServer> server_;
  sim::SimPorts ports_;
  std::uint16_t port_ = 0;
  std::unique_ptr<CapnProtoConnection> client_;
};

inline bool contains(std::vector<std::string> const& messages, std::string const& text) {
  for (auto const& m : messages) {
    if (m == text) return true;
  }
  return false;
}

inline std::size_t countContaining(std::vector<std::string> const& messages, std::string const& text) {
  std::size_t n = 0;
  for (auto const& m : messages) {
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tolva::kernel_test
