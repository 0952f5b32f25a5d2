#pragma once

// What a sweep engine hands over once an error has ended its thread.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors/exception.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "session/core_module.h"
#include "support/wait_until.h"

namespace tolva::testing {

// Waits until the engine says that its thread stopped after an error, then reads: the recording of `path` as far
// as it came, which must be the one recording and not marked finished; none when the read held no such node.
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
  auto const node = tree.find(path);
  if (node == tree.end()) return std::nullopt;
  auto const& data = dynamic_cast<QxData<CoreSweeperWave> const&>(*node->second);
  EXPECT_EQ(data.size(), 1u);
  EXPECT_FALSE(isFinished(*data.getLastChunkHeader()));
  return data.getLastDataChunk().data.front();
}

}  // namespace tolva::testing
