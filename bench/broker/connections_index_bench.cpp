// Routing node paths to kernel connections: one million paths over 1,000
// routed devices through the connections index, beside hash-map lookups of the
// same paths' first tokens, so that the cost of the trie walk and the result
// map shows as a ratio.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <kj/async.h>

#include "broker/connections_index.h"
#include "connection/stub_connections.h"
#include "device/path_tokens.h"

namespace {

constexpr std::size_t deviceCount = 1000;
constexpr std::size_t pathCount = 1000000;

std::vector<std::string> makePaths() {
  std::vector<std::string> paths;
  paths.reserve(pathCount);
  for (std::size_t i = 0; i < pathCount; ++i) {
    // Neighbouring paths name different devices, so lookups do not repeat the previous route. Path
    // 1003 is "/dev1003/demods/3/sample". As 8 divides 1,000, a device always gets the same
    // demodulator number: there are 1,000 distinct paths, each repeated 1,000 times.
    paths.push_back("/dev" + std::to_string(1000 + i % deviceCount) + "/demods/" + std::to_string(i % 8) + "/sample");
  }
  return paths;
}

// Spreads n over the first two bytes, high byte first, so ids are distinct up to 65,535: 999
// becomes 3 and 231.
tolva::KernelUid uidOf(std::size_t n) {
  boost::uuids::uuid raw{};
  raw.data[0] = static_cast<std::uint8_t>(n >> 8);
  raw.data[1] = static_cast<std::uint8_t>(n);
  return tolva::KernelUid(raw);
}

void indexFind(benchmark::State& state) {
  auto const paths = makePaths();
  // Converted ahead of the loop, so building the NodePath objects is not part of the lookup time.
  std::vector<tolva::NodePath> nodePaths(paths.begin(), paths.end());
  // The loop and its scope come before the index, so they are still there when the index and its
  // connections are destroyed.
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  tolva::ConnectionsIndex index;
  for (std::size_t d = 0; d < deviceCount; ++d) {
    index.addConnection(uidOf(d), std::make_unique<tolva::testing::PendingAsyncConnection>(), kj::NEVER_DONE);
    // The serial must match the number after "dev" in makePaths, or the lookups would find
    // nothing.
    index.addRouting(tolva::DeviceSerial(static_cast<tolva::DeviceSerial::SerialNumber>(1000 + d)), uidOf(d));
  }
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto const& path : nodePaths) found += index.find(path).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pathCount));
}

void firstTokenHashLookup(benchmark::State& state) {
  auto const paths = makePaths();
  std::unordered_map<std::string, std::size_t> routes;
  for (std::size_t d = 0; d < deviceCount; ++d) routes.emplace("dev" + std::to_string(1000 + d), d);
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto const& path : paths) {
      auto const tokens = tolva::tokenizePath(path);
      // Splitting the path and building the key string are both inside the timed loop, so this
      // baseline is more than a bare hash lookup.
      found += routes.count(std::string(tokens.front()));
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pathCount));
}

BENCHMARK(indexFind)->Unit(benchmark::kMillisecond);
BENCHMARK(firstTokenHashLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
