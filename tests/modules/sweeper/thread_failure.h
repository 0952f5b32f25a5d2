#pragma once

// What a sweep engine hands over once an error has ended its thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "base/errors/exception.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "session/core_module.h"
#include "support/wait_until.h"

namespace tolva::testing {

// The recording of `path` in a read's `tree`, which must be the one recording and not marked finished; none when
// the read held no such node.
inline std::optional<CoreSweeperWave> unfinishedRecording(CoreNodeTree const& tree, std::string const& path) {
  auto const node = tree.find(path);
  if (node == tree.end()) return std::nullopt;
  auto const& data = dynamic_cast<QxData<CoreSweeperWave> const&>(*node->second);
  EXPECT_EQ(data.size(), 1u);
  EXPECT_FALSE(isFinished(*data.getLastChunkHeader()));
  return data.getLastDataChunk().data.front();
}

// Waits until the engine says that its thread stopped after an error, then reads: the recording of `path` as far
// as it came (unfinishedRecording).
inline std::optional<CoreSweeperWave> unfinishedRecordingAfterFailure(CoreModule& engine, std::string const& path) {
  EXPECT_TRUE(waitUntil("the sweep to stop after the error", [&] {
    return engine.waitNoticeText().starts_with("The sweep stopped after an error and will not finish: ");
  }));
  CoreNodeTree tree;
  try {
    engine.readNodes(tree);
  } catch (Exception const&) {
    engine.readNodes(tree);  // the first call may carry the thread's error
  }
  return unfinishedRecording(tree, path);
}

// A read posted while the engine's thread is held (`readWaiting` tells when it waits for the next pass), then the
// error that ends the thread (`fail` lets it come): the read returns then, with the recording of `path` as far as
// it came (unfinishedRecording), and the read after it finds none.
inline std::optional<CoreSweeperWave> recordingOfAReadWaitingAtTheFailure(CoreModule& engine, std::string const& path,
                                                                          std::function<bool()> const& readWaiting,
                                                                          std::function<void()> const& fail) {
  auto reading = std::async(std::launch::async, [&] {
    CoreNodeTree tree;
    engine.readNodes(tree);
    return tree;
  });
  EXPECT_TRUE(waitUntil("the read waiting for the next pass", readWaiting));
  fail();
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read still waits for a thread that is gone";
    return std::nullopt;
  }
  auto const recording = unfinishedRecording(reading.get(), path);
  CoreNodeTree again;
  engine.readNodes(again);
  auto const left = again.find(path);
  EXPECT_TRUE(left == again.end() || left->second->size() == 0);
  return recording;
}

}  // namespace tolva::testing
