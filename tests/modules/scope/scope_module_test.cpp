// The scope module end to end: made by the module factory on a session to the
// in-process simulated server, whose clocks the test moves by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

#include "base/errors/exception.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/factory/module_factory.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_scope_wave.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "sim/sim_server.h"
#include "support/capi_module_fixture.h"
#include "support/failure_of.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

constexpr char kScope[] = "/dev1234/scopes/0/wave";
constexpr char kOtherScope[] = "/dev5678/scopes/0/wave";

sim::SimOptions twoLockins() {
  sim::SimOptions options;
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI"), sim::parseDeviceSpec("dev5678:VTRLI")};
  return options;
}

class ScopeModuleTest : public ::testing::Test {
 protected:
  ScopeModuleTest() : ports(server.start()) {
    session.connect();
    moduleSession.connect();
    module = modules::makeModule(CoreModuleType::Scope, carrier, moduleSession, "", "");
    for (char const* device : {"/dev1234", "/dev5678"}) configureScope(device, 4096);
  }
  ~ScopeModuleTest() override {
    try {
      module->stop();
    } catch (std::exception const& e) {
      ADD_FAILURE() << "stop: " << e.what();
    }
  }

  void configureScope(std::string const& device, std::int64_t length) {
    session.setInt(NodePath(device + "/scopes/0/length"), length);
    session.setInt(NodePath(device + "/scopes/0/channel"), 3);
    session.setDouble(NodePath(device + "/scopes/0/trigholdoff"), 0.0);
    session.setInt(NodePath(device + "/scopes/0/enable"), 1);
  }

  // Subscribes, executes and waits until the module's session streams (its
  // subscription is in place once a first shot made now reaches it).
  void start(std::vector<std::string> const& paths = {kScope}) {
    for (auto const& path : paths) module->subscribe(path);
    module->execute();
  }

  // Moves the clocks a shot of 4096 ticks at a time (the module's subscription
  // reaches the server some time after subscribe returns) until the module has
  // finished `records` records on its busiest node.
  ::testing::AssertionResult shotsGive(std::int64_t records, std::uint64_t ticks = 4096) {
    return waitUntil("records = " + std::to_string(records), [&] { return module->getInt("records") >= records; },
                     [&] {
                       server.advance(ticks);
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     });
  }

  std::shared_ptr<QxData<CoreScopeWave>> read(std::string const& path = kScope) {
    CoreNodeTree tree;
    module->readNodes(tree);
    auto found = tree.find(path);
    if (found == tree.end()) return nullptr;
    return std::dynamic_pointer_cast<QxData<CoreScopeWave>>(found->second);
  }

  static bool logged(LogCapture const& log, std::string const& text) {
    for (auto const& m : log.messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  sim::SimServer server{twoLockins()};
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession moduleSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  std::shared_ptr<CoreModule> module;
};

TEST_F(ScopeModuleTest, ParametersRefuseWhatTheyDoNotKnow) {
  // The set itself fails, and the mode read back is the one in use.
  EXPECT_EQ(failureOf([&] { module->set("mode", std::int64_t{2}); }), "Unsupported scope module mode.");
  EXPECT_EQ(module->getInt("mode"), 1);
  module->set("mode", std::int64_t{4});
  EXPECT_EQ(module->getInt("mode"), 1);
  module->set("mode", std::int64_t{3});
  module->set("mode", std::int64_t{-1});
  EXPECT_EQ(module->getInt("mode"), 3);
  // A window the spectra cannot use is refused at the set itself; the window stays.
  module->set("fft/window", std::int64_t{4});
  for (std::int64_t const refused : {5, 15, 19, -1}) {
    std::string const failure = failureOf([&] { module->set("fft/window", refused); });
    EXPECT_EQ(failure.rfind("Unknown FFT window function " + std::to_string(refused) + ": the windows are", 0), 0u)
        << failure;
    EXPECT_EQ(module->getInt("fft/window"), 4);
  }
  module->set("averager/resamplingmode", std::int64_t{1});
  module->set("averager/resamplingmode", std::int64_t{2});
  EXPECT_EQ(module->getInt("averager/resamplingmode"), 1);
  EXPECT_NE(failureOf([&] { module->set("records", std::int64_t{3}); }).find("read-only"), std::string::npos);
}

TEST_F(ScopeModuleTest, ReadBeforeDataIsEmpty) {
  start();
  EXPECT_EQ(read(), nullptr);
  EXPECT_EQ(module->progress(), 0.0);
  EXPECT_EQ(module->getInt("records"), 0);
}

TEST_F(ScopeModuleTest, SpectraPeakAtTheSignalBins) {
  module->set("mode", std::int64_t{3});
  module->set("fft/window", std::int64_t{0});
  start();
  ASSERT_TRUE(shotsGive(3));
  auto node = read();
  ASSERT_TRUE(node);
  ASSERT_GE(node->size(), 3u);
  for (auto const& chunk : *node) {
    auto const& record = chunk->data.back();
    ASSERT_EQ(record.totalsamples, 2048u);
    ASSERT_EQ(record.floatData.size(), 2u * 2048u);
    EXPECT_EQ(record.channelmath[0], 3);
    for (std::size_t channel = 0; channel < 2; ++channel) {
      auto const* bins = record.floatData.data() + channel * 2048;
      std::size_t const peak = std::max_element(bins, bins + 2048) - bins;
      EXPECT_EQ(peak, channel == 0 ? 64u : 128u);
      EXPECT_NEAR(bins[peak], 16000.0 / 32768.0, 1.0 / 32768.0);
    }
  }
  EXPECT_EQ(module->progress(), 1.0);
}

TEST_F(ScopeModuleTest, AveragingIdenticalShotsGivesOneShot) {
  start();
  ASSERT_TRUE(shotsGive(1));
  auto first = read();
  ASSERT_TRUE(first);
  auto const one = first->getLastDataChunk().data.back();
  EXPECT_EQ(one.channelmath[0], 1);
  // The first read may already have taken every shot made so far (a loaded
  // machine makes several before the module counts the first): wait for two
  // more and a read that holds a record of them.
  auto const seen = module->getInt("records");
  std::shared_ptr<QxData<CoreScopeWave>> later;
  ASSERT_TRUE(waitUntil(
      "two more records, read",
      [&] {
        if (module->getInt("records") < seen + 2) return false;
        later = read();
        return later != nullptr;
      },
      [&] {
        server.advance(4096);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }));
  auto const& three = later->getLastDataChunk().data.back();
  ASSERT_EQ(three.floatData.size(), one.floatData.size());
  for (std::size_t i = 0; i < one.floatData.size(); ++i) ASSERT_NEAR(three.floatData[i], one.floatData[i], 1e-6);
  // The samples are the signal scaled to physical units.
  double peak = 0.0;
  for (std::size_t i = 0; i < 4096; ++i) peak = std::max(peak, std::fabs(static_cast<double>(one.floatData[i])));
  EXPECT_NEAR(peak, 16000.0 / 32768.0, 1e-3);
}

TEST_F(ScopeModuleTest, SegmentsOfSeveralBlocksMakeOneRecordPerShot) {
  server.setScopeShape(2, 2);
  start();
  ASSERT_TRUE(shotsGive(2));
  auto node = read();
  ASSERT_TRUE(node);
  for (auto const& chunk : *node) {
    if (!isFinished(*chunk->header)) continue;
    auto const& record = chunk->data.back();
    EXPECT_EQ(chunk->header->gridRows, 2u);
    EXPECT_EQ(chunk->header->gridCols, 4096u);
    EXPECT_EQ(record.totalsamples, 8192u);
    EXPECT_EQ(record.flags & 1, 0);
  }
}

TEST_F(ScopeModuleTest, AShotThatLostABlockLeavesAGapInTheSequence) {
  server.setScopeShape(2, 1);
  start();
  std::vector<std::uint32_t> sequences;
  std::uint64_t dropAt = 0;
  std::size_t madeAfterDrop = 0;
  auto collect = [&] {
    auto node = read();
    if (!node) return;
    for (auto const& chunk : *node) {
      if (!isFinished(*chunk->header)) continue;
      sequences.push_back(chunk->data.back().sequencenumber);
      madeAfterDrop += chunk->data.back().timestamp > dropAt ? 1 : 0;
    }
  };
  ASSERT_TRUE(shotsGive(1));
  collect();
  // Shots made before the drop may still be on their way (a lagging module
  // lets shotsGive make more than one): the records that count are those of
  // shots made after it, known by their time.
  dropAt = server.core().instruments().now("dev1234");
  madeAfterDrop = 0;
  server.dropScopeBlock(1);
  ASSERT_TRUE(waitUntil(
      "two whole shots made after the drop",
      [&] {
        collect();
        return madeAfterDrop >= 2;
      },
      [&] {
        server.advance(4096);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }));
  // Every record is a whole shot; the one that lost a block is missing.
  ASSERT_GE(sequences.size(), 3u);
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences.back() - sequences.front() + 1, sequences.size() + 1);
}

TEST_F(ScopeModuleTest, RecordsCountsTheBusiestNode) {
  configureScope("/dev5678", 8192);
  start({kScope, kOtherScope});
  // dev1234 makes two shots while dev5678 makes one.
  ASSERT_TRUE(shotsGive(4, 8192));
  std::size_t busy = 0;
  std::size_t other = 0;
  auto count = [](CoreNodeTree const& tree, char const* path) -> std::size_t {
    auto found = tree.find(path);
    if (found == tree.end()) return 0;
    std::size_t n = 0;
    for (auto const& chunk : dynamic_cast<QxData<CoreScopeWave> const&>(*found->second)) {
      n += isFinished(*chunk->header) ? 1 : 0;
    }
    return n;
  };
  // Reads move the finished records out; the module's count goes on.
  ASSERT_TRUE(waitUntil("records of the busiest node",
                        [&] {
                          CoreNodeTree tree;
                          module->readNodes(tree);
                          busy += count(tree, kScope);
                          other += count(tree, kOtherScope);
                          return module->getInt("records") == static_cast<std::int64_t>(std::max(busy, other));
                        },
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  EXPECT_GT(other, 0u);
  EXPECT_GT(busy, other);
}

TEST_F(ScopeModuleTest, ReadAfterFinishTakesEverything) {
  start();
  ASSERT_TRUE(shotsGive(2));
  module->finish();
  auto node = read();
  ASSERT_TRUE(node);
  EXPECT_GE(node->size(), 2u);
  EXPECT_EQ(read(), nullptr);
}

TEST_F(ScopeModuleTest, ClearHistoryEmptiesARunningModule) {
  module->set("lastreplace", std::int64_t{1});
  start();
  ASSERT_TRUE(shotsGive(1));
  // With lastreplace the newest finished record stays after a read.
  ASSERT_TRUE(read());
  auto kept = read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  module->set("clearhistory", std::int64_t{1});
  EXPECT_EQ(module->getInt("clearhistory"), 0);
  auto cleared = read();
  EXPECT_TRUE(!cleared || cleared->empty());
}

TEST_F(ScopeModuleTest, ReadsFromTwoThreadsGetEveryRecordOnce) {
  module->set("averager/weight", std::int64_t{1});
  start();
  std::atomic<std::size_t> got{0};
  auto readOnce = [&] {
    CoreNodeTree tree;
    module->readNodes(tree);
    auto found = tree.find(kScope);
    if (found == tree.end()) return;
    for (auto const& chunk : dynamic_cast<QxData<CoreScopeWave> const&>(*found->second)) {
      got += isFinished(*chunk->header) ? 1 : 0;
    }
  };
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  auto reader = [&](std::stop_token const& stop) {
    try {
      while (!stop.stop_requested()) readOnce();
    } catch (std::exception const& e) {
      std::lock_guard const lock(failuresMutex);
      failures.emplace_back(e.what());
    }
  };
  {
    // Asked to stop and joined on every way out of the block, a failed assertion's too.
    std::jthread first(reader);
    std::jthread second(reader);
    ASSERT_TRUE(shotsGive(10));
    ASSERT_TRUE(waitUntil(
        "every finished record read", [&] { return got.load() >= 10; },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  }
  EXPECT_EQ(failures, std::vector<std::string>());
  // What arrived after the readers stopped is read here; no record comes twice.
  ASSERT_TRUE(waitUntil("the count of the module", [&] {
    readOnce();
    return got.load() == static_cast<std::size_t>(module->getInt("records"));
  }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
}

TEST_F(ScopeModuleTest, ServerStoppedMidRunKeepsTheRecordsRead) {
  start();
  ASSERT_TRUE(shotsGive(2));
  server.stop();
  // The lost server ends the module's thread with an error for its owner.
  std::exception_ptr failure;
  ASSERT_TRUE(waitUntil("the module's failure", [&] { return static_cast<bool>(failure = carrier.popException()); },
                        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  // The records made before stay readable.
  std::shared_ptr<QxData<CoreScopeWave>> node;
  try {
    node = read();
  } catch (std::exception const& e) {
    ADD_FAILURE() << "read after the server stopped: " << e.what();
  }
  ASSERT_TRUE(node);
  EXPECT_GE(node->size(), 2u);
}

// A lock-in put on a Cap'n Proto kernel on purpose: its shots come to the
// orchestrator's clients as scope vector records. Each road's scope module
// makes of them what it makes of the binary front's frames.
TEST(ScopeModuleRoads, AKernelRecordHasTheBinaryFrontsIntervalLengthAndValues) {
  sim::SimOptions options;
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  options.orchestrator.front = sim::Front::capnp;
  sim::SimServer server(options);
  auto const ports = server.start();
  ClientSession control{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  control.connect();
  control.setInt(NodePath("/dev1234/scopes/0/length"), 4096);
  control.setInt(NodePath("/dev1234/scopes/0/channel"), 1);
  control.setInt(NodePath("/dev1234/scopes/0/time"), 3);
  control.setDouble(NodePath("/dev1234/scopes/0/trigholdoff"), 0.0);
  control.setInt(NodePath("/dev1234/scopes/0/enable"), 1);
  threading::ExceptionCarrier carrier{4};
  struct Road {
    std::unique_ptr<ClientSession> session;
    std::shared_ptr<CoreModule> module;
  };
  std::vector<Road> roads;
  for (std::uint16_t port : {ports.binmsg, ports.orchestrator}) {
    Road road{std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{}), {}};
    road.session->connect();
    road.module = modules::makeModule(CoreModuleType::Scope, carrier, *road.session, "", "");
    road.module->set("mode", std::int64_t{1});
    road.module->subscribe(kScope);
    road.module->execute();
    roads.push_back(std::move(road));
  }
  ASSERT_TRUE(waitUntil(
      "a record on each road",
      [&] {
        return std::all_of(roads.begin(), roads.end(), [](Road const& r) { return r.module->getInt("records") >= 1; });
      },
      [&] {
        server.advance(4096 << 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }));
  std::vector<CoreScopeWave> records;
  for (auto& road : roads) {
    CoreNodeTree tree;
    road.module->readNodes(tree);
    auto const node = std::dynamic_pointer_cast<QxData<CoreScopeWave>>(tree.at(kScope));
    ASSERT_TRUE(node && !node->empty());
    records.push_back(node->getLastDataChunk().data.back());
    road.module->stop();
  }
  auto const& binary = records[0];
  auto const& kernel = records[1];
  double const timeBase = control.getTimeBase(kScope);
  EXPECT_DOUBLE_EQ(binary.dt, 8 * timeBase);
  EXPECT_DOUBLE_EQ(kernel.dt, binary.dt);
  EXPECT_EQ(binary.totalsamples, 4096u);
  EXPECT_EQ(kernel.totalsamples, binary.totalsamples);
  // The first channel's samples, the signal in physical units on both.
  ASSERT_GE(binary.floatData.size(), 4096u);
  ASSERT_GE(kernel.floatData.size(), 4096u);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_FLOAT_EQ(kernel.floatData[i], binary.floatData[i]) << i;
  EXPECT_NEAR(*std::max_element(kernel.floatData.begin(), kernel.floatData.begin() + 4096), 16000.0 / 32768.0, 1e-4);
}

using ScopeModuleThroughC = CapiModuleOnSim;

// Puts every thread of the process on the processor of the calling thread while it lives (the threads started
// meanwhile inherit it), then gives each thread it moved its processors back.
class OneProcessor {
 public:
  OneProcessor() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
      auto const tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      cpu_set_t before;
      if (::sched_getaffinity(tid, sizeof before, &before) == 0 && ::sched_setaffinity(tid, sizeof one, &one) == 0) {
        moved_.emplace_back(tid, before);
      }
    }
  }
  ~OneProcessor() {
    for (auto const& [tid, before] : moved_) ::sched_setaffinity(tid, sizeof before, &before);
  }
  OneProcessor(OneProcessor const&) = delete;
  OneProcessor& operator=(OneProcessor const&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> moved_;
};

TEST_F(ScopeModuleThroughC, CreatedByNameAndRead) {
  ASSERT_EQ(qxAPISetValueD(conn, "/dev1234/scopes/0/trigholdoff", 0.0), QX_SUCCESS);
  ASSERT_EQ(qxAPISetValueI(conn, "/dev1234/scopes/0/enable", 1), QX_SUCCESS);
  ASSERT_TRUE(create("scopeModule"));
  ASSERT_EQ(qxAPIModSetIntegerData(conn, handle, "mode", 0), QX_SUCCESS);
  ASSERT_EQ(qxAPIModSubscribe(conn, handle, kScope), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS);
  QXIntegerData records = 0;
  ASSERT_TRUE(waitUntil("a record", [&] {
    return qxAPIModGetInteger(conn, handle, "records", &records) == QX_SUCCESS && records >= 1;
  }, [&] {
    server.advance(4096);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }));
  ASSERT_EQ(qxAPIModRead(conn, handle, ""), QX_SUCCESS);
  bool found = false;
  char path[256];
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  while (qxAPIModNextNode(conn, handle, path, sizeof path, &type, &chunks) == QX_SUCCESS) {
    if (std::string(path) == kScope) {
      found = true;
      EXPECT_GE(chunks, 1u);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(clear(), QX_SUCCESS);
}

// Two threads that read the module through the C interface without a pause, and a third caller: each of its
// calls waits for the reads that came before it, not for every read the two make meanwhile.
TEST_F(ScopeModuleThroughC, AThirdCallerIsServedInItsTurnWhileTwoThreadsRead) {
  ASSERT_EQ(qxAPISetValueD(conn, "/dev1234/scopes/0/trigholdoff", 0.0), QX_SUCCESS);
  ASSERT_EQ(qxAPISetValueI(conn, "/dev1234/scopes/0/enable", 1), QX_SUCCESS);
  ASSERT_TRUE(create("scopeModule"));
  ASSERT_EQ(qxAPIModSubscribe(conn, handle, kScope), QX_SUCCESS);
  ASSERT_EQ(qxAPIModExecute(conn, handle), QX_SUCCESS);
  // The process runs on one processor, as on a busy machine: a reader that lets go of the module and takes it
  // again at once is there before a caller it woke runs, unless the module goes to its waiters in turn.
  OneProcessor const busy;
  std::atomic<std::uint64_t> reads{0};
  std::atomic<int> failed{QX_SUCCESS};
  auto reader = [&](std::stop_token const& stop) {
    while (!stop.stop_requested()) {
      if (auto const result = qxAPIModRead(conn, handle, ""); result != QX_SUCCESS) {
        failed = result;
        return;
      }
      ++reads;
    }
  };
  // The reads that end during one call: the one under way, the other thread's queued before it, and the
  // first thread's next one when it queued between the count and the call.
  constexpr std::uint64_t kReadsAhead = 3;
  std::uint64_t most = 0;
  int calls = 0;
  {
    // Asked to stop and joined on every way out of the block.
    std::jthread first(reader);
    std::jthread second(reader);
    ASSERT_TRUE(waitUntil("reads on both threads", [&] { return reads.load() >= 20 || failed != QX_SUCCESS; }));
    for (; calls < 20 && most <= kReadsAhead && failed == QX_SUCCESS; ++calls) {
      auto const before = reads.load();
      QXIntegerData records = -1;
      ASSERT_EQ(qxAPIModGetInteger(conn, handle, "records", &records), QX_SUCCESS);
      most = std::max(most, reads.load() - before);
    }
  }
  EXPECT_EQ(failed, QX_SUCCESS);
  EXPECT_LE(most, kReadsAhead) << "after " << calls << " calls";
  EXPECT_EQ(clear(), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva::testing
