#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/threading/exception_carrier.h"
#include "base/utils/shared_maker.h"
#include "files/files_fixture.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/module_save.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "session/client_session.h"
#include "session/main_client_connection_factory.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::testing {

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> entriesOf(boost::filesystem::path const& dir) {
  std::vector<std::string> out;
  if (!boost::filesystem::exists(dir)) return out;
  for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many log lines read exactly `text`.
inline int countMessages(LogCapture const& log, std::string const& text) {
  int n = 0;
  for (auto const& m : log.messages()) n += m == text ? 1 : 0;
  return n;
}

// A node of `chunks`, chunk k created at `firstCreated` + k.
template <class T>
std::shared_ptr<QxData<T>> chunkedNode(std::vector<std::vector<T>> const& chunks, std::uint64_t firstCreated = 1) {
  auto node = std::make_shared<QxData<T>>(true);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    QxDataChunk<T> chunk;
    chunk.data = chunks[k];
    chunk.header->createdTimestamp = firstCreated + k;
    node->pushBackChunk(chunk);
  }
  return node;
}

inline std::vector<CoreDemodSample> demods(std::size_t first, std::size_t count) {
  std::vector<CoreDemodSample> samples(count);
  for (std::size_t k = 0; k < count; ++k) {
    auto const i = static_cast<double>(first + k);
    samples[k].timestamp = 1000 + 10 * (first + k);
    samples[k].x = 0.25 * i;
    samples[k].y = -0.5 * i;
    samples[k].frequency = 1e6 + i;
  }
  return samples;
}

inline std::vector<CoreDouble> doubles(std::size_t first, std::size_t count) {
  std::vector<CoreDouble> samples;
  for (std::size_t i = first; i < first + count; ++i) samples.emplace_back(1000 + 10 * i, 1.5 * static_cast<double>(i));
  return samples;
}

// What a data acquisition run leaves: a demodulator stream of two chunks, a
// double node of one chunk, and a module parameter that is never written.
inline CoreNodeTree acquisitionTree() {
  CoreNodeTree tree;
  tree.insert("/dev1234/demods/0/sample", chunkedNode<CoreDemodSample>({demods(0, 4), demods(4, 3)}));
  tree.insert("/dev1234/auxins/0/value", chunkedNode<CoreDouble>({doubles(0, 5)}));
  tree.insert("/dataacquisitionmodule/grid/rows", chunkedNode<CoreDouble>({doubles(0, 1)}));
  return tree;
}

// A double node of three chunks of two samples each.
inline CoreNodeTree threeChunkTree() {
  CoreNodeTree tree;
  tree.insert("/dev1/triple", chunkedNode<CoreDouble>({doubles(0, 2), doubles(2, 2), doubles(4, 2)}));
  return tree;
}

// A module that saves like the data acquisition module: it owns a ModuleSave
// ("dataAcquisitionModule", "DAQ"), offers the tree the test gives it on every
// pass and, when read, hands that tree over on its own thread (saving it
// first when "save/saveonread" is set).
class SavingModule : public BasicCoreModule, public SharedMaker<SavingModule> {
 public:
  SavingModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
               std::string const& sessionDirectoryName = "")
      : BasicCoreModule("dataAcquisitionModule", carrier, session, directory, sessionDirectoryName),
        saver(carrier, factoryText, *this, baseDirectory, "dataAcquisitionModule", "DAQ") {
    // Passes run back to back.
    setSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
  }
  ~SavingModule() override { stop(); }

  void setResults(CoreNodeTree tree) {
    std::lock_guard lock(dataMutex);
    results = std::move(tree);
  }
  std::string directory() const { return baseDirectory; }

  ModuleSave saver;

 protected:
  void pre() override {
    BasicCoreModule::pre();
    saver.addStart(*this);
  }
  void run() override {
    handleExternalRequests();
    {
      std::lock_guard lock(dataMutex);
      saver.handleSaving(results, device);
      if (readRequested) {
        saver.handleSaveOnRead(results, device);
        handedOver = results;
        readRequested = false;
        readDone.notify_all();
      }
    }
    sleepFor(std::chrono::milliseconds(1));
  }
  void readSpecifics(CoreNodeTree& target) override {
    std::unique_lock lock(dataMutex);
    readRequested = true;
    readDone.wait(lock, [this] { return !readRequested || stopPending(); });
    for (auto const& entry : handedOver) target.insert(entry);
  }
  std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) override { return callerType; }
  double doProgress() const override { return 0.0; }
  void resetState() override { resets.fetch_add(1); }

 public:
  std::atomic<int> resets{0};

 private:
  LazyDeviceType device{DeviceType()};
  std::mutex dataMutex;
  std::condition_variable readDone;
  bool readRequested = false;
  CoreNodeTree results;
  CoreNodeTree handedOver;
};

// A fresh folder (also HOME), a simulated data server and a session to it.
class SessionFolderTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ports = server.start();
    session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
  }
  void TearDown() override {
    session.reset();
    TempDirTest::TearDown();
  }

  sim::SimServer server;
  sim::SimPorts ports;
  std::unique_ptr<ClientSession> session;
  threading::ExceptionCarrier carrier{16};
};

// A started saving module whose base directory is the folder's "base".
class SaveFixture : public SessionFolderTest {
 protected:
  void SetUp() override {
    SessionFolderTest::SetUp();
    module = SavingModule::makeShared(carrier, *session, base());
    module->start();
  }
  void TearDown() override {
    // Stopped, so that its thread (and the saver's) is joined before the
    // folder goes: let go running, the module would end on its own thread,
    // detached, while the folder is removed or the test program exits.
    if (module) module->stop();
    module.reset();
    SessionFolderTest::TearDown();
  }

  std::string base() const { return path("base"); }
  // Waits until "save/save" is back at 0, that is until every save was written.
  void waitSaved() {
    EXPECT_TRUE(waitUntil("save/save back at 0", [&] { return module->getInt("save/save") == 0; }));
  }
  void saveOnce() {
    module->set("save/save", std::int64_t{1});
    waitSaved();
  }
  std::vector<std::string> entries(std::string const& relative) const { return entriesOf(path(relative)); }
  // Stops the saver once the module thread has started it, so that the
  // requests queued next wait.
  void holdSaver() {
    EXPECT_TRUE(waitUntil("the saver running", [&] { return module->saver.background().isRunning(); }));
    module->saver.background().stop();
  }
  // Starts the held saver again as the module's child, as the module does when it starts: a saver started on
  // its own would not be stopped with the module, whose stop then waits for its thread until the join time-out.
  void releaseSaver() { module->saver.addStart(*module); }

  std::shared_ptr<SavingModule> module;
};

}  // namespace tolva::testing
