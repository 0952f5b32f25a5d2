#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/errors/exception.h"
#include "modules/daq/data_acquisition_module.h"
#include "session/client_session.h"
#include "support/sim_session_fixture.h"

namespace tolva {

// Reaches into a module whose thread is not started: the test thread plays the
// module thread, so handlers run at once and the grid output is driven by hand.
struct DataAcquisitionInspector {
  DataAcquisitionModule& m;

  std::shared_ptr<ModuleParam> param(std::string const& key) { return m.params.at("/" + key); }
  void setInt(std::string const& key, long value) { param(key)->setImpl(value, false); }
  void setDouble(std::string const& key, double value) { param(key)->setImpl(value, false); }
  long getInt(std::string const& key) { return std::static_pointer_cast<ModuleParamInt>(param(key))->getInt(); }
  double getDouble(std::string const& key) {
    return std::static_pointer_cast<ModuleParamDouble>(param(key))->getDouble();
  }
  void setDevice(std::string const& serial) {
    std::static_pointer_cast<ModuleParamString>(param("device"))->set(serial);
  }
  std::uint64_t bufferCount() const { return m.bufferCount; }
  double bufferSize() const { return m.bufferSize; }
  double& timebase() { return m.deviceTimebase; }
  CoreNodeTree& gridTree() { return m.gridTree; }
  std::uint64_t currentRow() const { return m.gridWriter.currentRow(); }
  bool finished() const { return m.finished; }
  void running() { m.finished = false; }
  std::uint64_t gridsDone() const { return m.gridsDone; }
  double progress() const { return m.doProgress(); }
  TriggerSetting& setting() { return m.setting; }
  void resetState() { m.resetState(); }
  // One whole pass of the module thread, on the test thread.
  void pass() { m.run(); }
  std::uint64_t newestTimestamp() const { return m.newestTimestamp; }
  double& loadFactor() { return m.loadFactor; }

  // Records a subscription of `path` with these signals, as the framework does.
  void subscribe(std::string const& path, std::string const& signal) {
    auto [entry, created] = m.subscriptions.try_emplace(path, path);
    auto info = m.subscribeDetail(PathSignalPair(path, signal), false);
    ASSERT_TRUE(info.has_value()) << path << "." << signal;
    auto [changed, record] = entry->second.subscribeSignal(signal, false);
    record.info = *info;
    entry->second.aggregate();
  }
  // Hands one finished trigger to the output as the spectrum worker would.
  void output(std::shared_ptr<detail::TriggerMetaData> const& record) {
    m.metaDataQueues.ready->push(record);
    m.outputData();
  }
};

struct DaqFixture : testing::SimSessionFixture {};

using testing::countLogged;
using testing::failureOf;

}  // namespace tolva
