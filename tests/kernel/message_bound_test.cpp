// What a kernel's message may make the client set aside: a hostile kernel
// that greets and then announces more than a message may hold, or a large
// message it never sends, beside a large message that does arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "kernel_fixture.h"
#include "sim/greeting.h"

namespace tolva::kernel_test {
namespace {

// The process's address space, now and at its peak, in bytes.
struct AddressSpace {
  std::uint64_t size = 0;
  std::uint64_t peak = 0;
};

AddressSpace addressSpace() {
  std::ifstream status("/proc/self/status");
  AddressSpace space;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) space.size = std::stoull(line.substr(7)) * 1024;
    if (line.starts_with("VmPeak:")) space.peak = std::stoull(line.substr(7)) * 1024;
  }
  return space;
}

// The first word of a one-segment message of `words` words.
std::vector<kj::byte> segmentTable(std::uint64_t words) {
  std::vector<kj::byte> table(8, 0);
  for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<kj::byte>(words >> (8 * i));
  return table;
}

class HostileKernel : public KernelTest {
 protected:
  ~HostileKernel() noexcept override {}

  // A kernel connection to a listener of this test, greeted as a kernel would.
  void connectToRawKernel() {
    listener_ = io_.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io_.waitScope)->listen();
    client_ = makeClient();
    auto accepted = listener_->accept();
    auto connecting = client_->connect("127.0.0.1", static_cast<std::uint16_t>(listener_->getPort()), QX_API_VERSION_6);
    peer_ = accepted.wait(io_.waitScope);
    auto const hello = sim::kernelHello(sim::HelloSpec{});
    peer_->write(hello.data(), hello.size()).wait(io_.waitScope);
    await(std::move(connecting));
  }

  // Everything the client sends until it closes its side.
  void readUntilClosed() {
    std::vector<kj::byte> buffer(4096);
    std::function<kj::Promise<void>()> drain = [&]() -> kj::Promise<void> {
      return peer_->tryRead(buffer.data(), 1, buffer.size()).then([&](std::size_t n) -> kj::Promise<void> {
        if (n == 0) return kj::READY_NOW;
        return drain();
      });
    };
    wait(drain());
  }

  kj::Own<kj::ConnectionReceiver> listener_;
  kj::Own<kj::AsyncIoStream> peer_;
};

TEST_F(HostileKernel, AnAnnouncementBeyondTheBoundEndsTheConnectionAndReservesNothing) {
  std::uint64_t const maxBytes = CapnProtoConnection::maxMessageWords * 8;
  struct Case {
    char const* name;
    std::uint64_t words;    // announced in the segment table
    std::uint64_t sent;     // bytes of it that follow
    bool refused;           // else the kernel closes before the rest
  };
  for (auto const& c : {Case{"2^30 words", std::uint64_t{1} << 30, 0, true},
                        Case{"one word beyond the bound", CapnProtoConnection::maxMessageWords + 1, 0, true},
                        Case{"the bound itself, 1 MiB of it", CapnProtoConnection::maxMessageWords, 1 << 20, false}}) {
    SCOPED_TRACE(c.name);
    connectToRawKernel();
    auto const port = listener_->getPort();
    auto disconnected = client_->onDisconnect();
    auto pending = client_->getDoubleData(NodePath("/dev1234/test/b"));
    auto const before = addressSpace();

    auto const table = segmentTable(c.words);
    peer_->write(table.data(), table.size()).wait(io_.waitScope);
    std::vector<kj::byte> body(c.sent, 0);
    if (!body.empty()) peer_->write(body.data(), body.size()).wait(io_.waitScope);
    if (!c.refused) peer_ = nullptr;  // the rest never comes
    EXPECT_TRUE(settle(std::move(disconnected)).hasValue());

    auto const after = addressSpace();
    std::uint64_t const announced = c.words * 8;
    EXPECT_LT(after.size, before.size + announced / 2);
    EXPECT_LE(after.peak, std::max(before.peak, before.size + announced / 2));

    auto const failure = expectFailure<ApiConnectionException>(std::move(pending));
    if (c.refused) {
      EXPECT_NE(std::string(failure.what())
                    .find("Refused a message of " + std::to_string(announced) + " bytes from the kernel at 127.0.0.1:" +
                          std::to_string(port) + ": a message may hold at most " + std::to_string(maxBytes) +
                          " bytes. The connection is closed."),
                std::string::npos)
          << failure.what();
      readUntilClosed();  // the client has closed its side
    }
    client_.reset();
    peer_ = nullptr;
    listener_ = nullptr;
  }
}

// Records the bytes of every vector it is pushed.
class VectorSink final : public Sink<tolva_capnp::AnnotatedValue::Reader> {
 public:
  ~VectorSink() noexcept override {}
  void push(tolva_capnp::AnnotatedValue::Reader value) override {
    if (value.getValue().which() != tolva_capnp::Value::VECTOR_DATA) return;
    auto const data = value.getValue().getVectorData().getData();
    vectors.emplace_back(data.begin(), data.end());
    if (waiter_) waiter_->fulfill();
    waiter_ = nullptr;
  }
  kj::Promise<void> next() {
    auto paf = kj::newPromiseAndFulfiller<void>();
    waiter_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
  }
  std::vector<std::vector<std::uint8_t>> vectors;

 private:
  kj::Own<kj::PromiseFulfiller<void>> waiter_;
};

TEST_F(HostileKernel, MessagesLargerThanTheEagerShareArriveWhole) {
  startServer();
  VectorSink sink;
  auto client = std::make_unique<CapnProtoConnection>(io_.provider->getNetwork(), io_.provider->getTimer(), sink);
  await(client->connect("127.0.0.1", port_, QX_API_VERSION_6));
  await(client->subscribe(NodePath("/dev1234/other/vec")));
  // Below, at and past the share, and past two doublings of it.
  for (std::size_t const size : {std::size_t{1000}, std::size_t{4} << 20, (std::size_t{4} << 20) + 1,
                                 (std::size_t{19} << 20) + 3}) {
    sim::VectorValue value;
    value.bytes.resize(size);
    std::iota(value.bytes.begin(), value.bytes.end(), static_cast<std::uint8_t>(size));
    server_->setValue("/dev1234/other/vec", value);
    // The value the subscription began with may come first.
    for (int i = 0; i < 3 && (sink.vectors.empty() || sink.vectors.back().size() != size); ++i) wait(sink.next());
    ASSERT_FALSE(sink.vectors.empty());
    EXPECT_TRUE(sink.vectors.back() == value.bytes) << size;
  }
  client.reset();
}

}  // namespace
}  // namespace tolva::kernel_test
