/*
 * Turns queued messages of scope frames into wave events, one block of samples per event. process
 * takes the message just polled, and checkScopeSeq runs a state machine over the open shot to
 * ignore the message, keep it for later or deliver. On delivery decodeScope goes back over the
 * kept messages between collectIndex_ and decodeIndex_, unpacks them into the event through
 * decodePacket and has a record built for the API level. ShotState lasts for a shot, BlockState
 * for the samples of one event. When no further message comes, hasTimeoutExpired delivers what was
 * kept.
 */
#include "binmsg/scope_frames_tracker.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "base/errors/assertion.h"
#include "base/logging/log_record.h"
#include "base/logging/logger_throttle.h"
#include "binmsg/api_deserializer.h"
#include "protocol/capnp_event_assembler.h"

namespace tolva {

namespace {

// Sequence, frame count and frame number are 24-bit fields that share their 32-bit words with
// other values; a running frame number wraps to 0 after 16777215.
constexpr std::uint32_t frameCounterMask = 0xFFFFFF;

// The longest shot taken, in samples per channel. A frame's 32-bit length
// could ask for billions of samples, nearly all of them zeros that no frame
// carries, each block of them delivered alone; such a frame is refused.
constexpr std::uint32_t maxShotLength = std::uint32_t{1} << 24;

// Copies the value out because fields in a message need not be aligned for T. The caller must have
// checked that sizeof(T) bytes are there.
template <class T>
T load(std::uint8_t const* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

std::uint32_t headerSizeOf(std::uint32_t frameType) { return frameType >= 5 && frameType <= 7 ? 76 : 52; }
bool is24Bit(std::uint32_t frameType) { return frameType == 3 || frameType == 7; }
bool isExtended(std::uint32_t frameType) { return frameType >= 5 && frameType <= 7; }

std::uint64_t subtractOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// The announcement in front of a message's frames. It owns no sample data: first and last point
// into the message, and they are set only when complete is true.
struct ScopeFramesTracker::ScopePacket {
  std::uint32_t frames = 0;
  std::uint16_t frameSize = 0;
  std::uint32_t frameType = 0;
  double clockBase = 0;
  std::uint8_t const* first = nullptr;
  std::uint8_t const* last = nullptr;
  std::string path;
  bool complete = false;  // every announced frame lies inside the message

  explicit ScopePacket(SessionRawSequence const& message) {
    Cursor cursor = message.start();
    Cursor const end = message.end();
    try {
      getValueType(cursor, end);
      frames = getCount(cursor, end);
      path = getPath(cursor, end);
      auto const h = getErrorCode(cursor, end);
      // A value up to 7 is the frame type, followed by ten bytes: the clock base and the frame
      // size. A larger value is itself the frame size, and the type is inferred from it: 180 % 64
      // = 52 gives type 1, while 184 % 64 = 56 and 184 % 4 = 0 give type 2.
      if (h <= 7) {
        frameType = h;
        if (end - cursor < 10) {
          return;
        }
        clockBase = load<double>(cursor);
        frameSize = load<std::uint16_t>(cursor + 8);
        cursor += 10;
      } else {
        frameSize = h;
        if (frameSize % 64 == 52) {
          frameType = 1;
          clockBase = 1.8e9;
        } else if (frameSize % 4 == 0) {
          frameType = 2;
          clockBase = 60000000;
        } else {
          frameType = 0;
        }
      }
    } catch (...) {
      // A header that cannot be parsed is not passed on as an exception; complete stays false and
      // checkScopeSeq ignores the message.
      return;
    }
    // Computed in 64 bits, since a 32-bit count times a 16-bit size can exceed 32 bits. Refusing
    // zero frames also keeps frames - 1 below from wrapping.
    auto const bytes = static_cast<std::uint64_t>(frames) * frameSize;
    if (frames == 0 || bytes > static_cast<std::uint64_t>(end - cursor)) {
      return;
    }
    first = cursor;
    last = cursor + static_cast<std::size_t>(frames - 1) * frameSize;
    complete = true;
  }

  std::uint8_t const* frame(std::uint32_t i) const { return first + static_cast<std::size_t>(i) * frameSize; }
};

// One frame's header, decoded, with a pointer to the packed samples behind it. The samples stay in
// the message, so a copy such as ShotState::first is used for its header values. Check valid
// before relying on any other field.
struct ScopeFramesTracker::ScopeFrame {
  bool valid = false;
  std::uint32_t sequence = 0;
  std::uint16_t rate = 0;
  std::uint32_t totalFrames = 0;
  std::uint16_t control = 0;
  std::uint32_t frameNumber = 0;
  std::uint16_t segment = 0;
  std::uint16_t missedTriggers = 0;
  std::uint64_t triggerTS = 0;
  std::uint32_t length = 0;
  float gain0 = 0;
  float gain1 = 0;
  std::int32_t preTrigger = 0;
  std::uint32_t dataSizeInDWords = 0;
  std::uint64_t lastTS = 0;
  std::uint16_t channelCount = 1;
  std::uint32_t dataSizeInSamples = 0;
  std::uint8_t const* samples = nullptr;
  double offset1 = 0;
  double offset2 = 0;
  std::uint16_t word68 = 0;
  std::uint16_t extension = 0;

  ScopeFrame() = default;
  ScopeFrame(std::uint8_t const* p, std::uint32_t frameType, std::uint16_t frameSize) {
    auto const headerSize = headerSizeOf(frameType);
    // Has to come before the loads: they read up to 52 or 76 bytes from p without a check of their
    // own.
    if (frameType == 0 || frameType == 4 || frameType > 7 || frameSize < headerSize) {
      return;
    }
    auto const w0 = load<std::uint32_t>(p);
    auto const w1 = load<std::uint32_t>(p + 4);
    auto const w2 = load<std::uint32_t>(p + 8);
    sequence = w0 & frameCounterMask;
    // The rate is used as a shift count on 64-bit values, which is why valid requires it to be
    // below 64.
    rate = static_cast<std::uint16_t>(w0 >> 24);
    totalFrames = w1 & frameCounterMask;
    frameNumber = w2 & frameCounterMask;
    // The 16 control bits are split over the top bytes of two words: 0x13 in w1 and 0x02 in w2
    // give 0x0213, whose low two bits, 3, mean both channels.
    control = static_cast<std::uint16_t>((w1 >> 24) | ((w2 >> 24) << 8));
    segment = load<std::uint16_t>(p + 12);
    missedTriggers = load<std::uint16_t>(p + 14);
    // The low half of the trigger time is at offset 16, the high half at offset 40.
    triggerTS = load<std::uint32_t>(p + 16) | (static_cast<std::uint64_t>(load<std::uint32_t>(p + 40)) << 32);
    length = load<std::uint32_t>(p + 20);
    gain0 = load<float>(p + 24);
    gain1 = load<float>(p + 28);
    preTrigger = load<std::int32_t>(p + 32);
    dataSizeInDWords = load<std::uint32_t>(p + 36);
    lastTS = load<std::uint64_t>(p + 44);
    if (isExtended(frameType)) {
      offset1 = load<double>(p + 52);
      offset2 = load<double>(p + 60);
      word68 = load<std::uint16_t>(p + 68);
      extension = load<std::uint16_t>(p + 70);
    }
    channelCount = (control & 3) == 3 ? 2 : 1;
    // The type modulo 4 gives the packing: 1 is 12-bit, 2 is 16-bit and 3 is 24-bit. Three dwords,
    // or 12 bytes, thus hold 8, 6 or 4 samples. The count covers both channels together.
    switch (frameType % 4) {
      case 1: dataSizeInSamples = dataSizeInDWords * 8 / 3; break;
      case 2: dataSizeInSamples = dataSizeInDWords * 2; break;
      default: dataSizeInSamples = dataSizeInDWords * 4 / 3; break;
    }
    samples = p + headerSize;
    // Samples the header announces beyond its own frame would be read from
    // the next frame or past the message: such a frame is not used.
    valid = static_cast<std::uint64_t>(dataSizeInDWords) * 4 <= frameSize - headerSize && rate < 64;
  }

  // With neither channel bit set the frame counts as the first channel alone, in step with
  // channelCount.
  std::uint16_t getChannelsMask() const { return (control & 3) == 0 ? 1 : control & 3; }

  std::string dump() const {
    std::ostringstream out;
    out << "[sequence=" << sequence << ", totalFrames=" << totalFrames << ", frameNumber=" << frameNumber
        << ", control=" << control << ", channelCount=" << channelCount << ", segment=" << segment
        << ", missedTriggers=" << missedTriggers << ", rate=" << rate << ", length=" << length
        << ", preTrigger=" << preTrigger << ", dataSizeInDWords=" << dataSizeInDWords << ", triggerTS=" << triggerTS
        << ", lastTS=" << lastTS << ", gain0=" << gain0 << ", gain1=" << gain1
        << ", dataSizeInSamples=" << dataSizeInSamples << "]";
    return out.str();
  }
};

// What is known of the open shot. The units differ: delivered and first.length count samples per
// channel, while zerosToPrepend, samplesToSkip, samplesCut and capacity count the samples of both
// channels together. lastDecoded is the number of the last frame decoded or made up with zeros, -1
// before frame 0.
struct ScopeFramesTracker::ShotState {
  ScopeFrame first;
  std::uint16_t frameSize = 0;
  std::uint16_t dataBytesPerFrame = 0;
  std::uint32_t frameType = 0;
  std::uint64_t delivered = 0;
  std::int32_t lastDecoded = -1;
  std::uint64_t lastTS = 0;
  std::uint64_t zerosToPrepend = 0;
  std::uint32_t samplesToSkip = 0;
  std::uint32_t samplesCut = 0;
  double clockBase = 0;
  std::string path;
  std::uint32_t capacity = 0;
  bool continuityWarning = true;

  // Zero or one announced frame means an endless stream: frame numbers then wrap, and gaps are not
  // filled with zeros.
  bool isContinuous() const { return first.totalFrames < 2; }
  std::uint32_t samplesPerFrame() const { return first.dataSizeInSamples; }
  bool framesRemain() const { return static_cast<std::int64_t>(lastDecoded) + 1 < first.totalFrames; }

  // Starts a shot from the first frame of a packet and works out how its samples lie relative to
  // the trigger. On false the shot must not be used, and checkScopeSeq stays in state 0.
  bool newShot(ScopeFrame const& f, ScopePacket const& p, QXAPIVersion_enum level) {
    if (!f.valid) {
      return false;
    }
    if (f.length > maxShotLength) {
      TOLVA_LOG(warning) << "Scope shot length " << f.length << " exceeds the longest shot taken (" << maxShotLength
                         << " samples per channel).";
      return false;
    }
    bool const goesOn = first.valid && f.totalFrames <= 1 && f.sequence == first.sequence;
    first = f;
    frameSize = p.frameSize;
    frameType = p.frameType;
    dataBytesPerFrame = static_cast<std::uint16_t>(p.frameSize - headerSizeOf(p.frameType));
    delivered = 0;
    // A stream that goes on under the same sequence keeps its frame counter; any other shot
    // expects frame 0 next.
    if (!goesOn) {
      lastDecoded = -1;
    }
    // The unsigned difference lastTS - triggerTS below would wrap for such a frame.
    if (f.triggerTS > f.lastTS) {
      TOLVA_LOG(warning) << "Trigger position is beyond the scope shot last sample! Considering frame as invalid.";
      first.valid = false;
      return false;
    }
    // Samples per channel from the trigger to the last one, both included, with the time
    // difference rounded to the nearest sample. A difference of 1000 ticks at rate 3 gives (1000 +
    // 4) >> 3 = 125, plus 1 = 126.
    std::uint64_t const g =
        isContinuous() ? 0 : ((f.lastTS - f.triggerTS + ((std::uint64_t{1} << f.rate) / 2)) >> f.rate) + 1;
    std::uint32_t const h = f.dataSizeInSamples * f.totalFrames / f.channelCount;
    if (h < f.length) {
      TOLVA_LOG(warning)
          << "Requested scope shot length exceeds the number of actually returned samples!Scope shot will be padded "
             "with 0.";
    }
    // Sums of 64-bit time stamps and a signed pre-trigger from the frame:
    // wide enough that no peer's values overflow them.
    auto const wanted = static_cast<__int128>(static_cast<std::int64_t>(g)) + f.preTrigger;
    // h samples per channel are announced, and wanted is how many lie between the shot's start and
    // its last sample. With two channels, h = 1000 and wanted = 900, the first 200 samples are
    // skipped; with wanted = 1100, 200 zeros go in front. The zeros are limited to the shot's own
    // length.
    if (static_cast<__int128>(h) < wanted) {
      auto const missing = static_cast<std::uint64_t>(f.channelCount) * static_cast<std::uint64_t>(wanted - h);
      zerosToPrepend = std::min<std::uint64_t>(missing, static_cast<std::uint64_t>(f.channelCount) * f.length);
      samplesToSkip = 0;
      TOLVA_LOG(warning) << "(pre-)trigger position precedes the first returned sample by " << missing
                         << " samples! LastTS=" << f.lastTS << ", trigTS=" << f.triggerTS
                         << ". Scope shot will be padded with 0.";
    } else {
      zerosToPrepend = 0;
      samplesToSkip = static_cast<std::uint32_t>((h - wanted) * f.channelCount);
    }
    samplesCut = 0;
    clockBase = p.clockBase;
    // These offsets must agree with those in decodeScope, which writes the samples there. Capacity
    // is what remains of the event's data, at 4 bytes for a 24-bit sample and 2 for the others.
    auto const sampleOffset = level == 1 ? 24u : level == 4 ? 88u : 376u;
    capacity = (QX_EVENT_DATA_SIZE - sampleOffset) / (is24Bit(frameType) ? 4u : 2u);
    return true;
  }
};

// The block being filled for the next event. samples is the fill level and the next write
// position, collected the size of the frames kept but not yet decoded, and intact turns false once
// zeros stand in for data.
struct ScopeFramesTracker::BlockState {
  bool intact = true;
  std::uint32_t number = 0;
  std::uint32_t samples = 0;
  std::uint32_t collected = 0;
  std::uint32_t toSkip = 0;

  void newShot(std::uint32_t skip) {
    intact = true;
    number = 0;
    samples = 0;
    collected = 0;
    toSkip = skip;
  }
  // toSkip is left alone, because the samples to drop at the shot's start may reach over more than
  // one block.
  void nextBlock() {
    intact = true;
    ++number;
    samples = 0;
    collected = 0;
  }
  // Uses up one sample of the skip; true means that the skip is over and the caller may store its
  // sample.
  bool unshift() {
    if (toSkip == 0) {
      return true;
    }
    --toSkip;
    return false;
  }
};

ScopeFramesTracker::ScopeFramesTracker(SessionRawQueue& queue, std::shared_ptr<TimeTracker> timeTracker,
                                       std::string path, QXAPIVersion_enum apiLevel)
    : queue_(queue),
      timeTracker_(std::move(timeTracker)),
      path_(std::move(path)),
      apiLevel_(apiLevel),
      continuation_(timeTracker_->startIntervalTimer(std::chrono::milliseconds(10000), 0)),
      shot_(std::make_unique<ShotState>()),
      block_(std::make_unique<BlockState>()) {
  // The timer was started just to obtain it; process stops it on delivery and checkScopeSeq
  // restarts it whenever it keeps a message to wait for more.
  continuation_.stop();
}

// Defined here because ShotState and BlockState are complete types only in this file, and
// destroying them needs that.
ScopeFramesTracker::~ScopeFramesTracker() = default;

std::uint32_t ScopeFramesTracker::capacity() const { return shot_->capacity; }

// Only counts the zeros. decodeScope clears that many samples at the start of the event before it
// decodes any frame, so zeros must be added before the block's frames are decoded. The caller
// keeps the count within the room left.
void ScopeFramesTracker::addZeros(std::uint64_t count) {
  if (count == 0) {
    return;
  }
  block_->samples += static_cast<std::uint32_t>(count);
  block_->intact = false;
}

bool ScopeFramesTracker::process(QXEvent& event, SessionRawSequenceQueueIndex& pollIndex) {
  // The index has already moved past the message being handled, hence the - 1.
  auto& message = queue_[pollIndex() - 1];
  message.markScopeFrame();
  switch (checkScopeSeq(message, pollIndex)) {
    case Decision::ignore:
      message.markReleased();
      return false;
    case Decision::deliver:
      continuation_.stop();
      return decodeScope(event);
    case Decision::collect:
      // The message stays unreleased, since its frames are read from it when the block is
      // delivered.
      return false;
  }
  TOLVA_UNREACHABLE("a scope frame gets one of the decisions");
}

// Delivers the block without the current message and steps the index back, so that the next poll
// brings the same message again. decodeIndex_ is an exclusive end, so the stepped-back index
// leaves this message out. The serial lets checkScopeSeq recognise the second visit.
ScopeFramesTracker::Decision ScopeFramesTracker::deliverAndRevisit(SessionRawSequence const& message,
                                                                   SessionRawSequenceQueueIndex& pollIndex) {
  revisiting_ = message.serial();
  --pollIndex;
  decodeIndex_ = pollIndex;
  return Decision::deliver;
}

// Decides what happens to one message. State 0 opens a shot, 1 puts zeros in front, 2 fills in
// missing frames, 3 takes the message's frames and 4 pads the end of the shot. The loop passes
// through as many states as needed until one returns a decision; state_ persists, so a revisited
// message goes on where it stopped.
ScopeFramesTracker::Decision ScopeFramesTracker::checkScopeSeq(SessionRawSequence& message,
                                                               SessionRawSequenceQueueIndex& pollIndex) {
  ScopePacket const packet(message);
  auto const n = packet.frames;
  if (!packet.complete) {
    TOLVA_LOG(warning) << "Scope frames reach past their message. " << n << " frames will be ignored.";
    return Decision::ignore;
  }
  auto const headerSize = headerSizeOf(packet.frameType);
  if (packet.frameSize < headerSize) {
    TOLVA_LOG(warning) << "Too short scope frame. " << n << " frames will be ignored.";
    return Decision::ignore;
  }
  if (packet.frameSize == headerSize) {
    TOLVA_LOG(warning) << "Detected empty scope frame. " << n << " frames will be ignored.";
    return Decision::ignore;
  }
  if (packet.frameType == 0) {
    TOLVA_LOG(warning) << "Illegal length of scope frame. " << n << " frames will be ignored.";
    return Decision::ignore;
  }
  ScopeFrame const frame(packet.first, packet.frameType, packet.frameSize);
  auto& shot = *shot_;
  auto& block = *block_;
  // decodeScope leaves block.collected as it was when the block came out empty. On a revisit the
  // count may therefore be stale, and neverFits must not take it for frames still waiting.
  bool const revisited = revisiting_ == message.serial();
  while (true) {
    switch (state_) {
      case 0:
        if (shotOpener_ == message.serial()) {
          // The shot this message opened ended before taking its frames: a
          // new shot from it would end the same way, again and again.
          shotOpener_.reset();
          TOLVA_LOG(warning) << "Packet is not fitting to the block. " << n << " frames will be ignored.";
          return Decision::ignore;
        }
        if (!shot.newShot(frame, packet, apiLevel_)) {
          TOLVA_LOG(warning) << "Detected invalid scope frame. " << n << " frames will be ignored.";
          return Decision::ignore;
        }
        // Remembered so that a message whose shot ends without taking its frames cannot open the
        // same shot again.
        shotOpener_ = message.serial();
        shot.path = packet.path;
        block.newShot(shot.samplesToSkip);
        state_ = shot.zerosToPrepend > 0 ? 1 : 2;
        break;
      case 1: {
        auto const room = capacity() - block.samples;
        // More zeros than room go out block by block: 2500 zeros with a capacity of 1000 give two
        // full blocks, and the third starts with 500.
        if (shot.zerosToPrepend > room) {
          addZeros(room);
          block.intact = false;
          shot.zerosToPrepend -= room;
          return deliverAndRevisit(message, pollIndex);
        }
        addZeros(shot.zerosToPrepend);
        block.intact = false;
        shot.zerosToPrepend = 0;
        state_ = 2;
        break;
      }
      case 2: {
        if (shot.isContinuous()) {
          // A stream simply resumes at this packet's first frame, whatever was lost before it.
          shot.lastDecoded = static_cast<std::int32_t>(frame.frameNumber) - 1;
          state_ = 3;
          break;
        }
        // The frames between the last one accounted for and this packet: after frame 4, a packet
        // that starts at 7 lacks two, 5 and 6.
        auto const missing = static_cast<std::int64_t>(frame.frameNumber) - (shot.lastDecoded + 1);
        if (missing <= 0) {
          state_ = 3;
          break;
        }
        std::uint64_t const s = shot.samplesPerFrame();
        std::uint64_t gap = static_cast<std::uint64_t>(missing) * s;
        // Missing samples that the start of the shot would have dropped anyway use up the skip
        // first. Two missing frames of 100 samples with 150 to skip leave 50 zeros to fill in.
        auto const skipped = std::min<std::uint64_t>(block.toSkip, gap);
        block.toSkip -= static_cast<std::uint32_t>(skipped);
        gap -= skipped;
        if (shot.delivered >= shot.first.length) {
          // The shot's length is delivered: zeros for the missing frames
          // would all be cut off, so they are counted as cut, not filled in.
          shot.samplesCut += static_cast<std::uint32_t>(gap);
          shot.lastDecoded = static_cast<std::int32_t>(frame.frameNumber) - 1;
          state_ = 3;
          break;
        }
        std::uint64_t remainingFrames = 0;
        // s can be 0 for a frame with too little data for one sample, and the divisions below need
        // it positive. The part of a frame left by the skip is filled first, then as many whole
        // frames as fit.
        if (s > 0) {
          auto const partial = std::min<std::uint64_t>(gap % s, capacity() - block.samples);
          addZeros(partial);
          auto const wholeFrames = gap / s;
          auto const fitting = std::min<std::uint64_t>(wholeFrames, (capacity() - block.samples) / s);
          addZeros(fitting * s);
          remainingFrames = wholeFrames - fitting;
        }
        // Keeps the new lastDecoded at 0 or above. It also ends the case where the shot starts
        // with missing frames and not one fitted: a revisit would find the same gap again.
        if (remainingFrames >= frame.frameNumber) {
          TOLVA_LOG(error) << "remainingMissingFrames " << remainingFrames << " exceeds packet first frame number "
                           << frame.frameNumber << ", forcing to 0. Diagnostic info: filling " << missing
                           << " missing frames, filled " << block.samples << " samples in block " << block.number
                           << ", of max " << capacity() << ", last decoded frame " << shot.lastDecoded
                           << ", first shot frame " << shot.first.dump() << ", first packet frame " << frame.dump();
          shot.lastDecoded = static_cast<std::int32_t>(frame.frameNumber) - 1;
          state_ = 3;
          break;
        }
        // Moves past the frames just filled in. With frames 4 to 9 missing before frame 10 and
        // room for four, two remain: lastDecoded becomes 10 - 1 - 2 = 7, and the revisit, still in
        // state 2, finds 8 and 9 missing.
        shot.lastDecoded = static_cast<std::int32_t>(frame.frameNumber - 1 - remainingFrames);
        if (remainingFrames == 0) {
          state_ = 3;
          break;
        }
        return deliverAndRevisit(message, pollIndex);
      }
      case 3: {
        // Another shot has begun. The open one is delivered and padded first; then state 0 opens
        // the new shot with this same message.
        if (frame.sequence != shot.first.sequence) {
          state_ = 4;
          return deliverAndRevisit(message, pollIndex);
        }
        if (packet.frameType != shot.frameType) {
          TOLVA_LOG(warning) << "Encoding type do not match between frames in one scope shot. " << n
                             << " frames will be ignored.";
          return Decision::ignore;
        }
        ScopeFrame const last(packet.last, packet.frameType, packet.frameSize);
        std::uint64_t const s = shot.samplesPerFrame();
        auto const room = capacity() - block.samples;
        // Frames that an empty block cannot take, with no frames collected
        // before them (or all delivered since), never fit: delivering the
        // block and looking again would go on for ever.
        auto const neverFits = [&](std::uint64_t samples) {
          if (samples <= room || block.samples > 0 || (block.collected > 0 && !revisited)) {
            return false;
          }
          TOLVA_LOG(warning) << "Packet is not fitting to the block. " << n << " frames will be ignored.";
          return true;
        };
        if (shot.isContinuous()) {
          // The mask carries the count over the wrap: with lastDecoded 16777214 and a last frame
          // number of 1, three frames have come, 16777215, 0 and 1.
          auto const frames = (last.frameNumber - static_cast<std::uint32_t>(shot.lastDecoded)) & frameCounterMask;
          auto const d = frames * s;
          if (d <= room) {
            // Assigned, not added: d is counted from lastDecoded, which moves only when frames are
            // decoded, so it already includes the messages kept earlier.
            block.collected = static_cast<std::uint32_t>(d);
            continuation_.restart();
            decodeIndex_ = pollIndex;
            return Decision::collect;
          }
          if (neverFits(d)) {
            state_ = 0;
            return Decision::ignore;
          }
          state_ = 4;
          return deliverAndRevisit(message, pollIndex);
        }
        // Also counted from lastDecoded, but limited to what the shot still has to deliver, times
        // the channels, since samples beyond its length are cut off later.
        auto const frames = static_cast<std::int64_t>(last.frameNumber) - shot.lastDecoded;
        auto const d = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) * s,
            subtractOrZero(shot.first.length, shot.delivered) * shot.first.channelCount);
        if (neverFits(d)) {
          return Decision::ignore;
        }
        if (d > room) {
          // The kept frames go out without this message. On the revisit state 2 runs first and
          // fills any gap that decoding left before this packet.
          state_ = 2;
          return deliverAndRevisit(message, pollIndex);
        }
        block.collected = static_cast<std::uint32_t>(d);
        decodeIndex_ = pollIndex;
        // While later frames are due, the message is kept and the timeout starts anew. With the
        // shot's last frame the block goes out at once, this message included; the next scope
        // message then finds state 4, which pads a shot that came out short.
        if (last.frameNumber + 1 < shot.first.totalFrames) {
          continuation_.restart();
          return Decision::collect;
        }
        state_ = 4;
        return Decision::deliver;
      }
      case 4: {
        if (shot.delivered < shot.first.length) {
          // delivered is per channel but the block counts both: 1000 missing samples on two
          // channels take 2000 zeros. If they exceed one block, the revisits continue here until
          // the length is reached.
          auto const missing = (shot.first.length - shot.delivered) * shot.first.channelCount;
          addZeros(std::min<std::uint64_t>(missing, capacity() - block.samples));
          block.toSkip = 0;
          block.intact = false;
          return deliverAndRevisit(message, pollIndex);
        }
        state_ = 0;
        break;
      }
      default:
        TOLVA_LOG(error) << "Scope decoding is in unknown state. Attempt to recover, some scope data may be dropped.";
        state_ = 0;
        break;
    }
  }
}

// Appends a packet's frames to the block, at block.samples in the event's sample area. samples32
// may be null, in which case 24-bit samples are not stored.
void ScopeFramesTracker::decodePacket(std::int16_t* samples16, std::int32_t* samples32, ScopePacket const& packet) {
  auto& shot = *shot_;
  auto& block = *block_;
  auto const n = packet.frames;
  std::uint64_t const s = shot.samplesPerFrame();
  if (!packet.complete || packet.frameSize != shot.frameSize) {
    TOLVA_LOG(warning) << "Non-matching frame size detected during scope block decoding. " << n
                       << " frames will be ignored.";
    return;
  }
  // The whole packet has to fit, counted before any skipping, so the store helpers below need no
  // bounds check for each sample.
  if (block.samples + static_cast<std::uint64_t>(n) * s > capacity()) {
    TOLVA_LOG(warning) << "Packet is not fitting to the block. " << n << " frames will be ignored.";
    return;
  }
  bool const twentyFour = is24Bit(shot.frameType);
  for (std::uint32_t i = 0; i < n; ++i) {
    ScopeFrame const frame(packet.frame(i), packet.frameType, packet.frameSize);
    // A refused frame does not move lastDecoded, so the frames after it fail the continuity test
    // below as well, until checkScopeSeq moves lastDecoded on.
    if (!frame.valid) {
      TOLVA_LOG(warning) << "Invalid frame will be ignored.";
      continue;
    }
    if (frame.sequence != shot.first.sequence) {
      TOLVA_LOG(warning) << "Detected scope frame from another scope shot (current " << shot.first.sequence
                         << ", got " << frame.sequence << "). Frame will be ignored.";
      continue;
    }
    if (frame.totalFrames != shot.first.totalFrames) {
      TOLVA_LOG(warning) << "Detected scope frame with not matching total frames count. Frame will be ignored.";
      continue;
    }
    // The frames of a finite shot share the time stamp of the shot's last sample; in a stream it
    // may change from frame to frame, and the latest is kept for the event.
    if (!shot.isContinuous() && frame.lastTS != shot.first.lastTS) {
      TOLVA_LOG(warning) << "Detected scope frame within the shot with not matching timestamp. Frame will be ignored.";
      continue;
    }
    if (!shot.isContinuous() && frame.frameNumber > shot.first.totalFrames) {
      TOLVA_LOG(warning) << "Detected scope frame counter overflow. Frame will be ignored.";
      continue;
    }
    // After the highest 24-bit number the next frame is 0, so the counter is treated as -1.
    auto const last = shot.lastDecoded == static_cast<std::int32_t>(frameCounterMask) ? -1 : shot.lastDecoded;
    if (static_cast<std::int64_t>(frame.frameNumber) != static_cast<std::int64_t>(last) + 1) {
      if (shot.continuityWarning) {
        logging::detail::ThrottledLogRecord(logging::Severity::warning, std::chrono::seconds(5))
            << "Detected scope frame counter continuity violation. Frames will be ignored.";
        // One warning per break: the flag is set again by the next frame that fits.
        shot.continuityWarning = false;
      }
      continue;
    }
    shot.continuityWarning = true;
    shot.lastDecoded = static_cast<std::int32_t>(frame.frameNumber);
    if (shot.isContinuous()) {
      shot.lastTS = frame.lastTS;
    }
    auto store16 = [&](std::int16_t v) {
      if (block.unshift()) samples16[block.samples++] = v;
    };
    auto store32 = [&](std::int32_t v) {
      if (block.unshift()) samples32[block.samples++] = v;
    };
    auto const* p = frame.samples;
    auto const count = frame.dataSizeInSamples;
    switch (shot.frameType % 4) {
      case 3:
        if (samples32 == nullptr) break;
        for (std::uint32_t k = 0; k < count; ++k, p += 3) {
          // Three little-endian bytes go to the top of 32 bits, which also places the sign: 56 34
          // 12 (hex) becomes 0x12345600, and FF FF FF becomes -256.
          auto const raw = static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
          store32(static_cast<std::int32_t>(raw << 8));
        }
        break;
      case 2:
        for (std::uint32_t k = 0; k < count; ++k, p += 2) {
          store16(load<std::int16_t>(p));
        }
        break;
      default:
        // Two 12-bit samples share three bytes and are moved to the top of 16 bits: 21 43 65 (hex)
        // holds 0x321 and 0x654, stored as 0x3210 and 0x6540. With an odd count the last step must
        // not read a third byte: two dwords hold 5 samples in 8 bytes.
        for (std::uint32_t k = 0; k < count; k += 2, p += 3) {
          store16(static_cast<std::int16_t>((p[0] | ((p[1] & 0x0F) << 8)) << 4));
          if (k + 1 < count) {
            store16(static_cast<std::int16_t>(((p[1] >> 4) | (p[2] << 4)) << 4));
          }
        }
        break;
    }
    (void)twentyFour;
  }
}

// Writes the current block into the event and moves on to the next block. The samples go in first,
// then the record's fields around them. Returns false when there is nothing to deliver.
bool ScopeFramesTracker::decodeScope(QXEvent& event) {
  auto& shot = *shot_;
  auto& block = *block_;
  event.value.untyped = event.data;
  auto const sampleOffset = apiLevel_ == 1 ? 24u : apiLevel_ == 4 ? 88u : 376u;
  bool const twentyFour = is24Bit(shot.frameType);
  std::size_t const sampleSize = twentyFour ? 4 : 2;
  auto* samples16 = reinterpret_cast<std::int16_t*>(event.data + sampleOffset);
  // API level 1 gets no 32-bit samples; its 24-bit frames are counted as decoded but leave the
  // block empty of their data.
  auto* samples32 = (twentyFour && apiLevel_ != 1) ? reinterpret_cast<std::int32_t*>(event.data + sampleOffset)
                                                   : nullptr;
  // Supplies the zeros counted by addZeros. Done after the decoding, it would wipe out the
  // samples.
  std::memset(event.data + sampleOffset, 0, std::min<std::size_t>(block.samples * sampleSize,
                                                                  QX_EVENT_DATA_SIZE - sampleOffset));
  collectIndex_.adjust(queue_);
  decodeIndex_.adjust(queue_);
  for (auto i = collectIndex_(); i < decodeIndex_() && i < queue_.size(); ++i) {
    auto& message = queue_[i];
    if (message.isReleased() || !message.isScopeFrame()) {
      continue;
    }
    ScopePacket const packet(message);
    // Messages of another path are passed over and not released here.
    if (packet.path != shot.path) {
      continue;
    }
    // Released even if decodePacket refuses its frames: collectIndex_ moves past the message
    // below, so this block is its only chance.
    message.markReleased();
    decodePacket(samples16, samples32, packet);
  }
  collectIndex_ = decodeIndex_;
  auto const channels = shot.first.channelCount;
  shot.delivered += block.samples / channels;
  if (!shot.isContinuous() && shot.delivered > shot.first.length) {
    // Samples beyond the shot's length are cut from the block's end. With length 1000, 900
    // delivered and a block of 400 on two channels, the total of 1100 is 100 too many: 200 samples
    // are cut and 200 remain.
    auto const excess = shot.delivered - shot.first.length;
    auto const cut = static_cast<std::uint32_t>(std::min<std::uint64_t>(excess * channels, block.samples));
    shot.samplesCut += cut;
    block.samples -= cut;
    shot.delivered = shot.first.length;
  }
  if (block.samples == 0) {
    return false;
  }
  detail::setEventPath(shot.path, event);
  bool result = false;
  if (apiLevel_ == 1) {
    result = constructOldScopeWaveEvent(event);
  } else if (apiLevel_ == 4) {
    result = constructQXScopeWaveEvent<QXScopeWave>(event, QXVT_SCOPE_WAVE);
  } else {
    result = constructQXScopeWaveEvent<QXScopeWaveEx>(event, QXVT_SCOPE_WAVE_EX);
  }
  // Must follow the record's construction, which reads the block's number, fill level and intact
  // flag.
  block.nextBlock();
  return result;
}

namespace {

// Combines a 4-bit input number with its 4-bit extension. Without an extension the number is
// returned as it is. Otherwise bit 3 moves to bit 4 and the extension's low three bits go to bits
// 5 to 7: base 10 with extension 3 gives 2 + 16 + 96 = 114.
std::uint8_t inputOf(std::uint16_t control, std::uint16_t extension, int shift, int extShift) {
  auto const base = (control >> shift) & 0xF;
  auto const ext = (extension >> extShift) & 0xF;
  if (ext == 0) {
    return static_cast<std::uint8_t>(base);
  }
  return static_cast<std::uint8_t>((base & 0x7) | ((base & 0x8) << 1) | ((ext & 0x7) << 5));
}

}  // namespace

// Fills in the fields in front of the samples, for both newer record types. Fields of a channel
// that is off are set to 0.
template <class Record>
bool ScopeFramesTracker::constructQXScopeWaveEvent(QXEvent& event, std::uint32_t valueType) {
  auto& shot = *shot_;
  auto& block = *block_;
  auto const& f = shot.first;
  auto* record = reinterpret_cast<Record*>(event.data);
  // Only the header part is written; the samples are in place already.
  std::memset(record, 0, offsetof(Record, wave));
  event.valueType = valueType;
  event.count = 1;
  auto const mask = f.getChannelsMask();
  bool const ch1 = (mask & 1) != 0;
  bool const ch2 = (mask & 2) != 0;
  bool const several = !shot.isContinuous();
  std::uint64_t const s = shot.samplesPerFrame();
  if (several) {
    auto const framesAfter = subtractOrZero(f.totalFrames, static_cast<std::uint64_t>(shot.lastDecoded) + 1);
    // Samples per channel that follow this block in the shot, cut ones included; the time stamp is
    // reckoned back from lastTS by one less. With 300 after it at rate 2, it is lastTS - 299 * 4.
    // With none, back - 1 wraps, and the unsigned arithmetic yields lastTS plus one sample
    // interval.
    auto const back = (shot.samplesCut + s * framesAfter) / f.channelCount;
    record->timestamp = f.lastTS - ((back - 1) << f.rate);
  } else {
    record->timestamp = shot.lastTS;
  }
  record->triggertimestamp = f.triggerTS;
  record->dt = static_cast<double>(std::uint64_t{1} << f.rate) / shot.clockBase;
  record->channelenable[0] = ch1 ? 1 : 0;
  record->channelenable[1] = ch2 ? 1 : 0;
  record->channelinput[0] = ch1 ? inputOf(f.control, f.extension, 4, 0) : 0;
  record->channelinput[1] = ch2 ? inputOf(f.control, f.extension, 8, 4) : 0;
  record->triggerenable = static_cast<std::uint8_t>((f.control >> 2) & 3);
  record->triggerinput = inputOf(f.control, f.extension, 12, 8);
  record->channelbwlimit[0] = ch1 ? static_cast<std::uint8_t>((f.extension >> 12) & 1) : 0;
  record->channelbwlimit[1] = ch2 ? static_cast<std::uint8_t>((f.extension >> 13) & 1) : 0;
  // Samples sit at the top of their 16 or 32 bits, so full scale is 2^15 for 12-bit and 16-bit
  // data alike, and 2^31 for 24-bit.
  float const scale = is24Bit(shot.frameType) ? 2147483648.0f : 32768.0f;
  record->channelscaling[0] = ch1 ? f.gain0 / scale : 0.0f;
  record->channelscaling[1] = ch2 ? f.gain1 / scale : 0.0f;
  record->sequencenumber = f.sequence;
  record->segmentnumber = f.segment;
  record->blocknumber = block.number;
  record->totalsamples = f.length;
  // Frames still to come do not matter once the full length is delivered: this block is then
  // marked as the last.
  bool const remain = several && shot.framesRemain() && shot.delivered < f.length;
  if (!several) {
    record->datatransfermode = 3;
  } else {
    record->datatransfermode = (block.number != 0 || remain) ? 1 : 0;
  }
  record->blockmarker = remain ? 0 : 1;
  record->flags = block.intact ? 0 : 1;
  record->sampleformat = is24Bit(shot.frameType) ? 5 : 4;
  record->samplecount = (ch1 && ch2) ? block.samples / 2 : block.samples;
  if constexpr (std::is_same_v<Record, QXScopeWaveEx>) {
    if (isExtended(shot.frameType)) {
      record->channeloffset[0] = ch1 ? f.offset1 : 0;
      record->channeloffset[1] = ch2 ? f.offset2 : 0;
      record->totalsegments = f.word68;
    }
  }
  return true;
}

// The level 1 record has room for one channel and no block number, so only the first block of a
// shot is delivered.
bool ScopeFramesTracker::constructOldScopeWaveEvent(QXEvent& event) {
  auto& shot = *shot_;
  auto& block = *block_;
  auto const& f = shot.first;
  if (block.number != 0) {
    TOLVA_LOG(warning) << "API v1 doesn't support block transfer, not fitting scope data discarded.";
    return false;
  }
  if (!shot.isContinuous() && shot.framesRemain() && shot.delivered < f.length) {
    // The shot goes on past this block but the rest will be discarded, so the record is flagged
    // through bwlimit = 0xFFFF.
    block.intact = false;
  }
  event.valueType = QXVT_SCOPE_WAVE_BASIC;
  event.count = 1;
  auto* record = reinterpret_cast<ScopeWave*>(event.data);
  auto const mask = f.getChannelsMask();
  record->dt = static_cast<double>(std::uint64_t{1} << f.rate) / shot.clockBase;
  record->scopechannel = mask == 2 ? 1 : 0;
  record->triggerchannel = inputOf(f.control, f.extension, 12, 8);
  record->bwlimit = block.intact ? ((f.extension >> 12) & 1) : 0xFFFF;
  auto const perChannel = block.samples / f.channelCount;
  record->samplecount = perChannel;
  if (f.channelCount == 2) {
    auto* samples = record->wave;
    // Keeps the first channel of interleaved pairs, taking positions 0, 2, 4 and so on. It works
    // in place because the read position 2 * i is never behind the write position i.
    for (std::uint32_t i = 0; i < perChannel; ++i) {
      samples[i] = samples[2 * i];
    }
  }
  return true;
}

// Delivers kept frames without waiting for another message. A finite shot waits for its timer to
// run out, while a stream has no last frame to wait for and gives up its collected frames at once.
bool ScopeFramesTracker::hasTimeoutExpired(QXEvent& event) {
  bool const running = !continuation_.stopped();
  bool deliver = false;
  if (running && continuation_.expired()) {
    TOLVA_LOG(error) << "Scope continuation was not received within timeout (10s), returning pending samples.";
    deliver = true;
  } else if (shot_->isContinuous() && block_->collected > 0) {
    deliver = true;
  }
  if (!deliver) {
    return false;
  }
  continuation_.stop();
  auto const result = decodeScope(event);
  // The next scope message opens a shot of its own, even if it carries the late frames of the one
  // that timed out.
  state_ = 0;
  return result;
}

}  // namespace tolva
