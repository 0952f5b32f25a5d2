#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <memory>
#include <string>

#include "base/errors/exception.h"
#include "modules/recorder/recorder_module.h"
#include "nodes/qx_data.h"
#include "session/client_session.h"
#include "support/sim_session_fixture.h"

namespace tolva {

// Reaches into a recorder whose thread is not started: the test thread plays
// the module thread, so handlers run at once and the recording periods are
// ended by hand.
struct RecorderInspector {
  RecorderModule& m;

  std::shared_ptr<ModuleParam> param(std::string const& key) { return m.params.at("/" + key); }
  void setInt(std::string const& key, long value) { param(key)->setImpl(value, false); }
  void setDouble(std::string const& key, double value) { param(key)->setImpl(value, false); }
  void setString(std::string const& key, std::string const& value) {
    std::static_pointer_cast<ModuleParamString>(param(key))->setImpl(value, false);
  }
  long getInt(std::string const& key) { return std::static_pointer_cast<ModuleParamInt>(param(key))->getInt(); }
  double getDouble(std::string const& key) {
    return std::static_pointer_cast<ModuleParamDouble>(param(key))->getDouble();
  }
  TriggerSetting& setting() { return m.triggerSetting; }
  double& timebase() { return m.deviceTimebase; }
  std::uint64_t& lastTimestamp() { return m.lastTimestamp; }
  std::uint64_t& bufferEndTimestamp() { return m.bufferEndTimestamp; }
  std::deque<TriggerTime>& triggerTimes() { return m.triggerTimes; }
  CoreNodeTree& recordingTree() { return m.recordingTree; }
  CoreNodeTree& historyTree() { return m.historyTree; }
  std::map<std::string, RecorderModule::PathGrid>& gridMetaData() { return m.gridMetaData; }
  std::uint64_t chunkCount() const { return m.chunkCount; }
  std::uint64_t historySize() const { return m.historySize; }
  std::uint64_t triggersDone() const { return m.triggersDone; }
  std::uint64_t rowIndex() const { return m.rowIndex; }
  bool finished() const { return m.finished; }
  void running() { m.finished = false; }
  void finish() { m.finished = true; }
  double progress() const { return m.doProgress(); }
  bool forcePending() const { return m.forceTriggerPending; }
  void endPeriod() { m.processRecordingPeriod(); }
  // One whole pass of the module thread: requests, a poll of the session, the
  // event, a forced trigger, the period when it is due, saving and reading.
  void pass() { m.run(); }
  // One pass's extension of the continuous schedule, after a poll that
  // brought data or none.
  void extendSchedule(bool polledData = true) {
    m.pollEvent->valueType = polledData ? QXVT_DEMOD_SAMPLE : 0;
    m.pollEvent->count = polledData ? 1 : 0;
    m.extendContinuousSchedule();
  }
  std::uint64_t framePeriod() const { return m.continuousFramePeriod; }
  void resetState() { m.resetState(); }
  // Hands the history to a reader as the module thread does when asked.
  CoreNodeTree handOver() {
    CoreNodeTree target;
    m.transferRequested = true;
    m.readTree.swap(target);
    m.serveRead();
    m.transferDone = false;
    target.swap(m.readTree);
    return target;
  }
  std::map<std::string, std::shared_ptr<qxTrigger>>& triggers() { return m.triggersByPath; }
  // Hands the module one polled event of `count` records of type R, as the
  // module thread does after a poll.
  template <class R>
  void feed(std::string const& path, std::uint32_t valueType, std::vector<R> const& records) {
    QXEvent& event = *m.pollEvent;
    event.valueType = valueType;
    event.count = static_cast<std::uint32_t>(records.size());
    std::snprintf(event.path, sizeof(event.path), "%s", path.c_str());
    event.value.untyped = event.data;
    std::memcpy(event.data, records.data(), records.size() * sizeof(R));
    m.handleEvent();
  }
  // The reader's side of a read, on the test thread.
  void read(CoreNodeTree& target, std::chrono::nanoseconds timeout) {
    m.setReadTimeout(timeout);
    m.readSpecifics(target);
  }
  bool readRequested() const { return m.transferRequested; }
  std::pair<std::string, bool> lowpassNode() {
    auto [path, position] = m.getLowpassNode();
    return {path, position != m.recordingTree.end()};
  }
};

// A demodulator node with the two-chunk ring of a recording path: samples every
// `step` ticks over [from, to) in the older chunk and [to, until) in the newer
// one; x holds the sample's timestamp, the trigger field `trigger`.
inline std::shared_ptr<QxData<CoreDemodSample>> makeRing(std::uint64_t from, std::uint64_t to, std::uint64_t until,
                                                          std::uint64_t step) {
  auto node = std::make_shared<QxData<CoreDemodSample>>(true);
  node->resize(2);
  auto fill = [step](QxDataChunk<CoreDemodSample>& chunk, std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t t = a; t < b; t += step) {
      CoreDemodSample s;
      s.timestamp = t;
      s.x = static_cast<double>(t);
      s.y = 0.0;
      chunk.data.push_back(s);
    }
  };
  fill(**node->begin(), from, to);
  fill(node->getLastDataChunk(), to, until);
  // Where the stream stands, as appending records it.
  auto& stream = node->getLastDataChunk().continuousTime;
  stream.lastTimestamp = until > from ? from + (until - from - 1) / step * step : 0;
  stream.minDelta = step;
  return node;
}

// Appends samples over [from, until) to the newest chunk of a ring.
inline void extendRing(QxData<CoreDemodSample>& node, std::uint64_t from, std::uint64_t until, std::uint64_t step) {
  for (std::uint64_t t = from; t < until; t += step) {
    CoreDemodSample s;
    s.timestamp = t;
    s.x = static_cast<double>(t);
    s.y = 0.0;
    node.getLastDataChunk().data.push_back(s);
    node.getLastDataChunk().continuousTime.lastTimestamp = t;
  }
}

struct RecorderFixture : testing::SimSessionFixture {};

using testing::countLogged;
using testing::failureOf;

}  // namespace tolva
