// Collecting stored answers (repair, parse, records) beside a plain parse of
// the same texts, and the wall time of one lookup of every device, taken in a
// private network namespace so that the search reaches no real network.

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "discovery/core_default_device_connectivity.h"
#include "discovery/multicast_discovery_interface.h"

namespace {

// Used three ways: the number of texts built, the divisor in finish(), and the server count
// BM_StopDiscovery expects. That last use holds because each text carries its own uid, srv-0 to
// srv-9999.
constexpr int answersPerRun = 10000;
// The same id goes into the DiscoveryRequest and into every stored answer.
constexpr char requestId[] = "bench-host-0f0e0d0c-0b0a-4908-8706-050403020100";

// About 1 KiB: one data server that sees three instruments.
std::vector<std::string> const& answers() {
  // Built on the first call and then shared, so both benchmarks work on identical texts and
  // neither timed section includes the formatting.
  static std::vector<std::string> const texts = [] {
    std::vector<std::string> result;
    for (int i = 0; i < answersPerRun; ++i) {
      result.push_back(fmt::format(
          R"({{"request":"qx-discovery-answer","version":"3","id":"{}","servers":[{{"uid":"srv-{}",)"
          R"("type":"dataserver","addresses":["10.0.{}.{}"],"port":8004,"apiVersion":6,"serverVersion":"24.10.1234",)"
          R"("minClientRev":240100000,"devices":[)"
          R"({{"serial":"DEV{}","type":"JVLI","address":"10.0.0.1","interfaces":["PCIe","1GbE"],"connected":"PCIe",)"
          R"("connectedServerUid":"srv-{}","available":1,"owner":"","status":"free","statusFlags":0,)"
          R"("options":"MF\nPID\nMOD","firmwareRev":71234,"minServRev":240100000,"qxComVersion":3,"lastRefresh":1700000000}},)"
          R"({{"serial":"DEV{}","type":"VTRLI","address":"10.0.0.2","interfaces":["USB","1GbE"],"connected":"none",)"
          R"("available":1,"owner":"none","status":"free","statusFlags":0,"options":"","firmwareRev":71000,)"
          R"("minServRev":0,"qxComVersion":3,"lastRefresh":1700000001}},)"
          R"({{"serial":"DEV{}","type":"TQAWG","address":"10.0.0.3","interfaces":["USB"],"connected":"USB",)"
          R"("connectedServerUid":"srv-{}","available":0,"owner":"lab","status":"busy","statusFlags":4,)"
          R"("options":"CNT","firmwareRev":70000,"minServRev":230100000,"qxComVersion":3,"lastRefresh":1700000002}}]}}]}})",
          requestId, i, i / 250, i % 250, 3000 + i % 5000, i, 2000 + i % 1000, 8000 + i % 2000, i));
    }
    return result;
  }();
  return texts;
}

// Carries results past the end of the benchmarks: finish() writes an entry under a short name, and
// main reads it once the library has shut down. A benchmark that was filtered out leaves no entry.
std::map<std::string, double>& secondsPerAnswer() {
  static std::map<std::string, double> results;
  return results;
}

// Must run before the caller reads its own entry to fill answers_per_s, since operator[] would
// otherwise insert 0 and the rate would become infinite. Example: 2 s over 20 iterations is 2 /
// 200,000 = 10 us per answer, or 100,000 answers/s.
void finish(benchmark::State& state, std::string const& name, double seconds) {
  auto const answersDone = static_cast<double>(state.iterations()) * answersPerRun;
  state.SetItemsProcessed(static_cast<std::int64_t>(answersDone));
  secondsPerAnswer()[name] = seconds / answersDone;
}

// Fills the socket's store with every answer, through the loopback
// interface, a batch at a time so that the receive buffer never overflows.
void deliverAnswers(boost::asio::io_context& context, tolva::MulticastDiscoveryInterface& target,
                    boost::asio::ip::udp::socket& sender) {
  auto const destination = target.boundEndpoint();
  auto const& texts = answers();
  constexpr int batch = 32;
  for (int i = 0; i < answersPerRun; i += batch) {
    // 10,000 is not a multiple of 32, so the last batch holds 16.
    int const end = std::min(answersPerRun, i + batch);
    for (int j = i; j < end; ++j) {
      sender.send_to(boost::asio::buffer(texts[j]), destination);
    }
    // run_one() blocks until one handler has run, so this pairing counts on one completed handler
    // per datagram sent.
    for (int j = i; j < end; ++j) {
      context.run_one();
    }
  }
}

// Only the stopDiscovery() call is timed; the delivery before it stays outside the clock.
void BM_StopDiscovery(benchmark::State& state) {
  boost::asio::io_context context;
  tolva::DiscoveryRequest const request(3, requestId, tolva::DiscoveryType::servers, {}, {});
  auto const loopback = boost::asio::ip::make_address("127.0.0.1");
  auto const socket = tolva::MulticastDiscoveryInterface::makeShared(context, loopback, 1, request);
  // Has to precede deliverAnswers(), which sends to the endpoint the socket is bound to.
  socket->connect();
  // Port 0 lets the system pick a free port for the sender.
  boost::asio::ip::udp::socket sender(context, boost::asio::ip::udp::endpoint(loopback, 0));
  double seconds = 0;
  std::size_t servers = 0;
  for (auto _ : state) {
    deliverAnswers(context, *socket, sender);
    auto const start = std::chrono::steady_clock::now();
    socket->stopDiscovery();
    auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Registered with UseManualTime, so this value is what the library reports instead of its own
    // timing, which would include the delivery.
    state.SetIterationTime(took);
    seconds += took;
    servers = socket->serversFound().size();
  }
  if (servers != answersPerRun) {
    state.SkipWithError("not every answer was collected");
  }
  socket->close();
  // A context that has stopped runs nothing until restarted. poll() then runs the handlers that
  // are ready after close(), without waiting for more, while the socket and context still exist.
  context.restart();
  context.poll();
  state.SetLabel("10,000 answers of ~1 KiB, stored then collected; warm memory");
  finish(state, "stopDiscovery", seconds);
  state.counters["answers_per_s"] = benchmark::Counter(1 / secondsPerAnswer()["stopDiscovery"]);
}

void BM_PlainJsonParse(benchmark::State& state) {
  auto const& texts = answers();
  double seconds = 0;
  for (auto _ : state) {
    auto const start = std::chrono::steady_clock::now();
    for (auto const& text : texts) {
      // The parsed value is a temporary, so freeing it is part of the measured time.
      benchmark::DoNotOptimize(boost::json::parse(text));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetLabel("boost::json::parse of the same texts");
  finish(state, "parse", seconds);
  state.counters["answers_per_s"] = benchmark::Counter(1 / secondsPerAnswer()["parse"]);
}

}  // namespace

// A fixed count keeps the library from searching for one, which would repeat the untimed
// deliveries. Both benchmarks thus cover 20 x 10,000 answers.
BENCHMARK(BM_StopDiscovery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond)->Iterations(20);

namespace {

// Marks the child process that main starts. Only its presence is tested, and it is what stops the
// child from running the benchmarks and starting a further child.
constexpr char insideVariable[] = "TOLVA_BENCH_PRIVATE_NETWORK";

// A new network namespace starts with its loopback interface down. The flags are read first so
// that IFF_UP is added to those already set; if the read fails, nothing is written. Changing them
// needs the root mapping that unshare -r gives.
bool bringLoopbackUp() {
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Inside the namespace: one data server answering on the first discovery
// port, and one lookup of every device, timed.
int timeFindAll() {
  if (!bringLoopbackUp()) {
    std::puts("findAll: cannot bring the loopback interface up");
    return 1;
  }
  int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(tolva::allDevicesDiscoveryPorts.front());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound before the lookup starts, so a request that arrives before the thread reaches recvfrom()
  // waits in the socket's queue.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::puts("findAll: cannot bind the responder");
    return 1;
  }
  // Answers a single datagram and ends.
  std::thread responder([fd] {
    std::array<char, 4096> buffer{};
    sockaddr_in sender{};
    socklen_t size = sizeof(sender);
    auto const length = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &size);
    if (length <= 0) return;
    auto const request = boost::json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    // The id is echoed from the request. serialize() already yields a quoted JSON string, so the
    // placeholder after "id" has no quotes around it, unlike the one in answers().
    auto const reply = fmt::format(
        R"({{"request":"qx-discovery-answer","version":"3","id":{},"servers":[{{"uid":"s","type":"dataserver",)"
        R"("devices":[{{"serial":"DEV10"}},{{"serial":"DEV2"}}]}}]}})",
        boost::json::serialize(request.at("id")));
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), size);
  });
  tolva::CoreDefaultDeviceConnectivity lookup;
  auto const start = std::chrono::steady_clock::now();
  auto const ids = lookup.findAll();
  auto const elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Joined before the close so that the thread never uses a closed descriptor. The join returns
  // once a datagram has reached the responder.
  responder.join();
  ::close(fd);
  std::printf("findAll in a private network namespace: %.0f ms wall time, %zu devices\n", elapsed, ids.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program plays two roles: started normally it runs the benchmarks and then itself again in
  // a namespace; with the variable set it only times the lookup.
  if (char const* inside = std::getenv(insideVariable); inside != nullptr) {
    return timeFindAll();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto const& r = secondsPerAnswer();
  // A benchmark filter can leave out either entry, and at() would throw on a missing one.
  if (r.contains("stopDiscovery") && r.contains("parse")) {
    std::printf("answers/s: stopDiscovery %.0f, plain parse %.0f; stopDiscovery / parse: %.2fx the time\n",
                1 / r.at("stopDiscovery"), 1 / r.at("parse"), r.at("stopDiscovery") / r.at("parse"));
  }
  // Resolved here to the real path, because in the child command /proc/self/exe would name
  // whichever process opens it.
  auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
  // -n makes the network namespace, and -r maps the user to root inside a new user namespace, so
  // no real root is needed. 2>&1 sends error messages through the pipe as well.
  auto const command = std::string("unshare -rn env ") + insideVariable + "=1 '" + self + "' 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
      std::fputs(line.data(), stdout);
    }
    // Nonzero covers a failure of unshare itself as well as the 1 that timeFindAll() returns after
    // printing its reason. The program still exits with 0.
    if (::pclose(pipe) != 0) {
      std::puts("findAll: skipped, no private network namespace can be made here");
    }
  }
  return 0;
}
