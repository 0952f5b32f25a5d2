#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/utils/clock.h"
#include "binmsg/session_raw_sequence.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"

namespace tolva {

// Reassembles the scope frames that one node path streams (value messages of
// value type 35) into scope records that fit one event: frames are checked to
// belong to one shot and to follow each other, gaps and missing pre-trigger
// samples are filled with zeros, shots larger than an event go out in
// numbered blocks, and the record layout follows the API level. Collected
// messages stay queued, unreleased, until their block is delivered.
class ScopeFramesTracker {
 public:
  struct ScopePacket;
  struct ScopeFrame;
  struct ShotState;
  struct BlockState;

  ScopeFramesTracker(SessionRawQueue& queue, std::shared_ptr<TimeTracker> timeTracker,
                     std::string path, QXAPIVersion_enum apiLevel);
  ~ScopeFramesTracker();

  ScopeFramesTracker(ScopeFramesTracker const&) = delete;
  ScopeFramesTracker& operator=(ScopeFramesTracker const&) = delete;

  // Looks at the message just before `pollIndex`; true when `event` now holds
  // a scope record. May step the index back so that the message is seen again.
  bool process(QXEvent& event, SessionRawSequenceQueueIndex& pollIndex);
  // Delivers what is pending once no continuation came in time.
  bool hasTimeoutExpired(QXEvent& event);

 private:
  enum class Decision { collect = 0, deliver = 1, ignore = 2 };

  Decision checkScopeSeq(SessionRawSequence& message, SessionRawSequenceQueueIndex& pollIndex);
  Decision deliverAndRevisit(SessionRawSequence const& message, SessionRawSequenceQueueIndex& pollIndex);
  bool decodeScope(QXEvent& event);
  void decodePacket(std::int16_t* samples16, std::int32_t* samples32, ScopePacket const& packet);
  bool constructOldScopeWaveEvent(QXEvent& event);
  template <class Record>
  bool constructQXScopeWaveEvent(QXEvent& event, std::uint32_t valueType);
  std::uint32_t capacity() const;
  void addZeros(std::uint64_t count);

  SessionRawQueue& queue_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::string path_;
  QXAPIVersion_enum apiLevel_;
  int state_ = 0;
  IntervalTimer continuation_;
  SessionRawSequenceQueueIndex decodeIndex_;
  SessionRawSequenceQueueIndex collectIndex_;
  std::unique_ptr<ShotState> shot_;
  std::unique_ptr<BlockState> block_;
  // The message that opened the shot in progress, and the last one looked
  // at again after a delivery (their serials).
  std::optional<std::uint64_t> shotOpener_;
  std::optional<std::uint64_t> revisiting_;
};

}  // namespace tolva
