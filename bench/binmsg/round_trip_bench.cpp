// Round trips and bulk writes through the binary message client to the
// simulated server in this process, beside a plain blocking socket that
// exchanges exactly the same bytes with the same server. The difference is
// what the client adds: framing, the message queue, and its reply wait.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/utils/version/meridan_version.h"
#include "binmsg/binmsg_connection.h"
#include "sim/sim_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolva::sim::NodeSpec;
using tolva::sim::NodeType;
using tolva::sim::SimServer;

constexpr int roundTrips = 10000;
constexpr char const* realPath = "/dev1234/bench/real";
constexpr char const* vectorPath = "/dev1234/bench/vector";
// 64 << 20 is 67,108,864 bytes, or 8,388,608 doubles.
constexpr std::size_t vectorBytes = std::size_t{64} << 20;

// Both nodes are added before the server starts, once, on the first call. The benchmarks make that
// call while setting up, to learn the port, so starting the server stays out of their timings.
SimServer& server() {
  static SimServer instance;
  static bool const started = [] {
    instance.store().add(NodeSpec{realPath, NodeType::real, tolva::sim::propRead | tolva::sim::propWrite, 1.25});
    instance.store().add(NodeSpec{vectorPath, NodeType::vector, tolva::sim::propRead | tolva::sim::propWrite,
                                  tolva::sim::VectorValue{QX_VECTOR_ELEMENT_TYPE_DOUBLE, {}}});
    instance.start();
    return true;
  }();
  (void)started;
  return instance;
}

// Appends a 12-byte header and the payload: type at offset 0, length at 4, reference at 8, with
// two zero bytes after the type and after the reference. The length counts the header too, so a
// 5-byte payload gives 17.
void appendBlock(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint16_t reference,
                 std::vector<std::uint8_t> const& payload) {
  // Copies a value's bytes in host order. The argument's type sets the width on the wire, which is
  // why the callers spell out the integer types.
  auto put = [&](auto v) {
    auto const* p = reinterpret_cast<std::uint8_t const*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  };
  put(type);
  put(std::uint16_t{0});
  put(static_cast<std::uint32_t>(12 + payload.size()));
  put(reference);
  put(std::uint16_t{0});
  out.insert(out.end(), payload.begin(), payload.end());
}

// A path goes out as a two-byte length and its characters, without a terminator: the 19 characters
// of realPath take 21 bytes.
std::vector<std::uint8_t> pathItem(std::string const& path) {
  std::vector<std::uint8_t> out(2);
  auto const length = static_cast<std::uint16_t>(path.size());
  std::memcpy(out.data(), &length, 2);
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

// A blocking socket speaking the protocol by hand.
class RawClient {
 public:
  // Connects and completes the handshake, so that the next block to arrive answers the first
  // request.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns off Nagle's algorithm, which could hold back a small request while earlier data is
    // unacknowledged and so distort the round-trip times.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no connection to the server");
    }
    char c = 0;
    // Reads the greeting one byte at a time up to the newline, so that no byte of what follows is
    // swallowed.
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') {
    }
    auto const line = "proto bin v4 r" + std::to_string(tolva::asBinary(tolva::getMeridanVersion())) + "\n";
    send(line.data(), line.size());
    // Left unread, this block would be taken for the status of the first request, and each later
    // reply would be off by one.
    readBlock();  // the binary hello
  }
  ~RawClient() { ::close(fd_); }

  void send(void const* data, std::size_t size) {
    auto const* p = static_cast<char const*>(data);
    while (size > 0) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // peer into an error return, and so an exception, instead of a SIGPIPE that would end the
      // process.
      auto const n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void readExact(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      // A stream socket may deliver a block in pieces. Zero means the peer has closed, which ends
      // the read with an exception just as an error does.
      auto const n = ::recv(fd_, out, size, 0);
      if (n <= 0) throw std::runtime_error("the server closed");
      out += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // Reads one block, returns its type.
  std::uint16_t readBlock() {
    std::uint8_t header[12];
    readExact(header, 12);
    std::uint16_t type = 0;
    std::uint32_t length = 0;
    std::memcpy(&type, header, 2);
    std::memcpy(&length, header + 4, 4);
    // The length on the wire includes the 12 header bytes already read: 20 leaves a body of 8. The
    // buffer is a member, so blocks of similar size reuse its memory.
    body_.resize(length - 12);
    readExact(body_.data(), body_.size());
    return type;
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> body_;
};

// Times each of `roundTrips` exchanges per iteration and reports the
// median, the 99th percentile and the slowest.
template <class Exchange>
void timeRoundTrips(benchmark::State& state, Exchange&& exchange) {
  std::vector<double> micros;
  micros.reserve(roundTrips);
  for (auto _ : state) {
    // Clearing keeps the reserved capacity, so push_back does not allocate during a run. It also
    // means the percentiles describe the last iteration only.
    micros.clear();
    for (int i = 0; i < roundTrips; ++i) {
      auto const start = Clock::now();
      exchange();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  server().clearWireLog();
  std::sort(micros.begin(), micros.end());
  // With 10,000 sorted times these are the elements at index 5,000 and 9,900, and the last one.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * roundTrips);
}

void getDoubleThroughClient(benchmark::State& state) {
  tolva::BinmsgConnection connection;
  connection.connect("127.0.0.1", server().ports().binmsg, static_cast<QXAPIVersion_enum>(6));
  timeRoundTrips(state, [&] { benchmark::DoNotOptimize(connection.getDoubleData(realPath)); });
  state.SetLabel("getDoubleData, 10,000 round trips per iteration");
}

void getDoubleRawSocket(benchmark::State& state) {
  RawClient raw(server().ports().binmsg);
  std::vector<std::uint8_t> request;
  // Built once, outside the timing: 12 header bytes and 21 of path. One reference can serve all
  // requests because each exchange ends before the next begins.
  appendBlock(request, 4, 1, pathItem(realPath));
  timeRoundTrips(state, [&] {
    raw.send(request.data(), request.size());
    // A request brings two blocks back. Both must be read here, or the leftover would be counted
    // as the next exchange's reply.
    raw.readBlock();  // status
    raw.readBlock();  // value
  });
  state.SetLabel("the same request and replies over a blocking socket");
}

std::vector<double> const& vectorData() {
  static std::vector<double> const data = [] {
    std::vector<double> v(vectorBytes / sizeof(double));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
    return v;
  }();
  return data;
}

void setVectorThroughClient(benchmark::State& state) {
  tolva::BinmsgConnection connection;
  connection.connect("127.0.0.1", server().ports().binmsg, static_cast<QXAPIVersion_enum>(6));
  // Fetched before the loop, so that filling the vector on first use is not timed.
  auto const& data = vectorData();
  for (auto _ : state) {
    connection.setVector(vectorPath, data.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE, data.size(),
                         tolva::SetValueMode::plain);
    state.PauseTiming();
    server().clearWireLog();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vectorBytes));
  state.SetLabel("setVector of 64 MB in 1024-byte blocks, every block acknowledged");
}

// The blocks the client sends for the same vector, written by hand while a
// second thread reads the acknowledgements.
void setVectorRawSocket(benchmark::State& state) {
  RawClient raw(server().ports().binmsg);
  auto const& data = vectorData();
  std::vector<std::uint8_t> blocks;
  // Each block adds 56 bytes to its 1,024 of data: 12 of header, 23 of path and 21 of fixed
  // fields. Allowing 64 avoids reallocation while the blocks are built.
  blocks.reserve(vectorBytes + vectorBytes / 1024 * 64);
  auto const perBlock = 1024 / sizeof(double);
  std::uint64_t const total = data.size();
  std::size_t count = 0;
  // Offsets count elements, not bytes. At 128 doubles a block the vector makes 65,536 blocks; min
  // would shorten a last, partial one, which this size does not have.
  for (std::uint64_t offset = 0; offset < total; offset += perBlock, ++count) {
    auto const n = static_cast<std::uint32_t>(std::min<std::uint64_t>(perBlock, total - offset));
    auto payload = pathItem(vectorPath);
    auto put = [&](auto v) {
      auto const* p = reinterpret_cast<std::uint8_t const*>(&v);
      payload.insert(payload.end(), p, p + sizeof v);
    };
    put(total);
    put(offset);
    put(n);
    put(std::uint8_t{QX_VECTOR_ELEMENT_TYPE_DOUBLE});
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(data.data() + offset);
    payload.insert(payload.end(), bytes, bytes + n * sizeof(double));
    appendBlock(blocks, 31, 7, payload);
  }
  for (auto _ : state) {
    // Acknowledgements must be drained while the blocks go out. Otherwise the socket buffers could
    // fill in both directions, leaving the server stuck writing and this side stuck sending. The
    // two threads share only the descriptor: send does not touch body_.
    std::thread acks([&] {
      for (std::size_t i = 0; i < count; ++i) raw.readBlock();
    });
    raw.send(blocks.data(), blocks.size());
    // Joining before the clock stops makes the time run to the last acknowledgement, not just to
    // the last byte sent.
    acks.join();
    state.PauseTiming();
    server().clearWireLog();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vectorBytes));
  state.SetLabel("the same blocks written over a blocking socket");
}

// One iteration already holds 10,000 exchanges. Wall time is needed because this thread spends
// much of an exchange waiting, which its CPU time would not show.
BENCHMARK(getDoubleThroughClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(getDoubleRawSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(setVectorThroughClient)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(setVectorRawSocket)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
