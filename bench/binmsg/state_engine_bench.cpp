// Decoding the received byte stream into message records, beside a plain
// memcpy of the same bytes. Memory is warm: the stream and the receive
// buffers are touched before timing, and the records are dropped per pass.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "binmsg/block_header.h"
#include "binmsg/state_engine.h"

namespace {

using tolva::SessionRawQueue;
using tolva::SessionRawSequence;
using tolva::session_protocol::StateEngine;

constexpr std::size_t streamBytes = 256u << 20;

// Value messages of 4 KiB, as a subscribed stream of samples sends them.
std::vector<std::uint8_t> const& stream() {
  static std::vector<std::uint8_t> const bytes = [] {
    std::vector<std::uint8_t> out;
    out.reserve(streamBytes);
    std::vector<std::uint8_t> payload(4096 - 12, 0x5A);
    while (out.size() + 4096 <= streamBytes) {
      tolva::session_protocol::BlockHeader(tolva::messageType(15), 0, payload).serialize(out);
      out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
  }();
  return bytes;
}

struct Receive {
  std::vector<std::uint8_t> data;
  std::uint8_t* position = nullptr;
  std::size_t length = 0;
  std::uint8_t*& readPosition() { return position; }
  std::uint8_t const* dataEnd() const { return data.data() + length; }
  void empty() {
    length = 0;
    position = data.data();
  }
};

void decode(benchmark::State& state) {
  auto const cut = static_cast<std::size_t>(state.range(0));
  auto const& bytes = stream();
  Receive receive;
  receive.data.assign(cut, 0);
  SessionRawQueue records;
  for (auto _ : state) {
    StateEngine engine(32768);
    for (std::size_t offset = 0; offset < bytes.size(); offset += cut) {
      auto const n = std::min(cut, bytes.size() - offset);
      std::memcpy(receive.data.data(), bytes.data() + offset, n);
      receive.length = n;
      receive.position = receive.data.data();
      engine.process(receive, records, 0);
      // Consumers release at once; temporary buffers go back as they would.
      for (auto const& r : records) {
        if (r.bufferId() >= 32768) engine.releaseTemporary(r.bufferId());
      }
      records.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel("decode (includes the copy into the receive buffer), warm");
}

void copyOnly(benchmark::State& state) {
  auto const cut = static_cast<std::size_t>(state.range(0));
  auto const& bytes = stream();
  std::vector<std::uint8_t> receive(cut, 0);
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += cut) {
      auto const n = std::min(cut, bytes.size() - offset);
      std::memcpy(receive.data(), bytes.data() + offset, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel("memcpy reference, warm");
}

BENCHMARK(decode)->Arg(1 << 20)->Arg(1460)->Unit(benchmark::kMillisecond);
BENCHMARK(copyOnly)->Arg(1 << 20)->Arg(1460)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
