#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <kj/async.h>
#include <kj/timer.h>

#include "async/hopefully.h"
#include "base/utils/exception_or.h"
#include "pathindex/path_index.h"
#include "connection/producer_consumer_map.h"
#include "connection/queued_stream_values.h"
#include "connection/stream_value.h"
#include "device/path_tokens.h"
#include "protocol/capnp_event_assembler.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"

namespace tolva {

// Whether streamed errors reach the poller as error events or are dropped.
enum class ReportStreamingError : std::uint8_t { yes = 0, no = 1 };


// Values taken out of a FairQueue in one go, so that another thread than the
// queue's (the polling thread) fills events from them without a trip to the
// queue's loop for each: in the order the queue would, paths in turn and each
// path's values in order. What is left of them goes back to the front of its
// path's queue when given back (FairQueue::restore). One thread at a time.
class TakenStreamValues {
 public:
  bool empty() const noexcept { return paths_.empty(); }
  void clear() noexcept {
    paths_.clear();
    turn_ = 0;
  }
  // Fills `event` as FairQueue::tryPopulate does: true when it did, false when
  // nothing is left. Throws for values that cannot be delivered, which stay.
  bool fill(QXEvent& event);
  // Whether the event the last fill filled carries the first values of its
  // path after values its queue dropped (see FairQueue::lastFillFollowsLoss).
  bool lastFillFollowsLoss() const noexcept { return lastFillFollowsLoss_; }

 private:
  friend class FairQueue;
  struct Path {
    std::string path;
    detail::QueuedStreamValues values;
    // The queue dropped values just before these; told by the first event
    // filled from them.
    bool lossBefore = false;
  };
  std::deque<Path> paths_;
  std::size_t turn_ = 0;
  bool lastFillFollowsLoss_ = false;
  QXAPIVersion_enum level_ = QX_API_VERSION_6;
};

// Buffers streamed values per node path until they are polled, and hands them
// out one event at a time, the paths with data in turn in byte order of their
// names. Each path's queue has a byte cap above which its oldest values go;
// after a synchronisation older values are dropped and refused. Everything
// runs on one event-loop thread.
//
// The cap bounds the memory a queue really holds, whatever the size of its
// values: the rings its values sit in (scalars held as two words, see
// detail::QueuedStreamValues), the memory of each copy, the blocks its
// arenas have in use or keep, and the blocks it keeps spare. When a push takes
// a queue over its cap, what it keeps for later goes first, then its oldest
// values; the first event filled from the path after such a drop says so
// (lastFillFollowsLoss), so that a poll can report the loss.
//
// Each queue copies its values into memory it reuses. Small values (a sample
// a record, a setting) are cut from the queue's slabs, heap blocks of up to
// 1 MiB in arrival order, instead of a heap block each. What a value of 4 KiB or
// more leaves behind when it goes is kept for a later value of about its size;
// a copy lives in at most twice the memory it needs. When no spare block fits,
// a value of 64 KiB to 4 MiB is copied into its queue's arena (huge pages cut
// in arrival order, kept for later values as their values go), and a larger
// one into huge pages of its own. Queues whose cap is too small for a slab or
// an arena block to be a small part of it copy into blocks of their own.
class FairQueue final : public Sink<tolva_capnp::AnnotatedValue::Reader> {
 public:
  class PathQueue final : public Sink<tolva_capnp::AnnotatedValue::Reader> {
   public:
    using Values = detail::QueuedStreamValues;

    PathQueue(std::string path, std::uint64_t maxBytes);

    // Takes the value in unless it is older than the last synchronisation,
    // then drops the oldest values beyond the cap (the new one too, when it
    // alone exceeds it). A 64-bit integer or a double whose value holds
    // nothing but this queue's path and a time stamp is held as those two
    // words (see detail::QueuedStreamValues); any other value as a copy.
    void push(tolva_capnp::AnnotatedValue::Reader value) override;
    bool acceptable(tolva_capnp::AnnotatedValue::Reader const& value) const;
    void capQueueSize();
    // Removes the n oldest values, or all.
    void consume(std::uint64_t n);
    // Moves the oldest values, at least one and about `maxBytes` of them (their
    // copies and their places in the ring), to the end of `out`; returns their
    // bytes.
    std::uint64_t takeFront(Values& out, std::uint64_t maxBytes);
    // Puts values taken from the front back there, in their order, ahead of
    // those that came since; the cap applies to them again.
    void restoreFront(Values&& values);
    // Drops the values older than `timestamp` and refuses such values from now
    // on. Time stamps are taken to arrive in order.
    void filterDataOlderThan(std::uint64_t timestamp);

    // Whether the cap dropped values since an event was last filled from the
    // queue. Taking it clears it; noting it sets it again.
    bool lossPending() const noexcept { return lossPending_; }
    bool takeLoss() noexcept { return std::exchange(lossPending_, false); }
    void noteLoss() noexcept { lossPending_ = true; }

    // The memory the queue holds, which the cap bounds.
    std::uint64_t heldBytes() const noexcept;

    std::string const& path() const noexcept { return path_; }
    // What one poll interval of a fast stream leaves behind, so that the next
    // interval's values find their memory.
    static constexpr std::uint64_t maxSpareBytes = std::uint64_t{16} << 20;

    // Bytes of the blocks kept for later values.
    std::uint64_t spareBytes() const noexcept { return 8 * spareWords_; }
    bool empty() const noexcept { return values_.empty(); }
    std::size_t size() const noexcept { return values_.size(); }
    Values const& values() const noexcept { return values_; }

   private:
    friend class FairQueue;

    static constexpr std::size_t maxSpareWords = maxSpareBytes / 8;
    // Smaller blocks come and go with the allocator's own caches.
    static constexpr std::size_t minSpareWords = 512;

    // push, with the value's metadata read already; `pathKnown` when its
    // path is known to be the queue's.
    void pushOfPath(tolva_capnp::AnnotatedValue::Reader value,
                    tolva_capnp::AnnotatedValue::Metadata::Reader metadata, bool pathKnown);
    // Removes the n oldest values, keeping their memory for later ones unless
    // the cap is being made.
    void dropOldest(std::size_t n, bool keepMemory = true);
    // Drops the oldest value to make room under the cap, and remembers that.
    void dropForCap();
    // Lets memory kept for later go; false when there was none.
    bool releaseKept();
    StreamValueStorage storageFor(std::size_t words);
    void keepSpare(StreamValueStorage storage);
    std::uint64_t ringBytes() const noexcept;
    // The bytes a value takes beyond what its queue's arenas count.
    static std::uint64_t ownBytes(OwnedStreamValue const& value) noexcept;
    void countIn(Values const& values) noexcept;
    void countOut(std::size_t n) noexcept;
    // Gives back ring memory that the last swing of the stream did not need.
    void afterEmptied();

    std::string path_;
    std::uint64_t maxBytes_;
    std::uint64_t oldestAccepted_ = 0;
    std::uint64_t cumulativeBytes_ = 0;
    Values values_;
    // Memory of the queued values that have blocks of their own.
    std::uint64_t ownBytes_ = 0;
    // The most values held since the queue was last empty.
    std::size_t highWater_ = 0;
    bool lossPending_ = false;
    // Whether the queue has its entry among the paths whose turn comes
    // (FairQueue::ready_), so that a push needs no lookup there.
    bool inTurn_ = false;
    // The take (FairQueue::takes_) that last took values of the queue, and the
    // index of their entry there.
    std::uint64_t takenIn_ = 0;
    std::size_t takenAt_ = 0;
    // By size in words.
    std::multimap<std::size_t, StreamValueStorage> spare_;
    std::size_t spareWords_ = 0;
    std::uint64_t spareOccupied_ = 0;
    std::optional<StreamValueArena> slabs_;
    std::optional<StreamValueArena> arena_;
  };

  FairQueue(kj::Timer& timer, std::unique_ptr<CapnpApiDeserializer> deserializer, std::uint64_t maxBytesPerPath,
            ReportStreamingError reportStreamingError);

  // Queues a copy of the value under its metadata path. A path without any
  // token ("", "/") has no queue and is refused with QXIllegalPathException;
  // one longer than an event can carry is refused with the ApiLengthException
  // that filling an event would give, before it reaches the index.
  void push(tolva_capnp::AnnotatedValue::Reader value) override;
  // The queue of a path, made on first use; refuses paths as push does.
  PathQueue& getQueue(std::string_view path);
  // Waits until some path holds data or `timeout` passes, then fills the event
  // from the path whose turn it is. A time-out is a success with the event
  // untouched. A failing fill leaves the values where they were.
  kj_asio::Hopefully<void> populate(QXEvent& event, std::chrono::milliseconds timeout);
  // Without waiting: true when an event was filled, false when no path has data.
  utils::ts::ExceptionOr<bool> tryPopulate(QXEvent& event);
  // Whether the event that the last populate or tryPopulate filled carries
  // the first values of its path after values the path's queue dropped to
  // stay within its cap: the values before them were lost. Each drop is told
  // once, by the first event filled from the path after it.
  bool lastFillFollowsLoss() const noexcept { return lastFillFollowsLoss_; }
  bool empty() const noexcept { return ready_.empty(); }
  // Settles once some path may hold data: at once when one may.
  kj::Promise<void> whenReady() const { return ready_.waitNotEmpty(); }
  // The timer of the queue's loop, which poll time-outs run on.
  kj::Timer& timer() const noexcept { return timer_; }
  // Moves values into `taken` (empty), about `maxBytes` of them, from the paths
  // with data in turn, each path at most a 64th of them a turn: the paths share
  // the take as they share events. True when it took any.
  bool take(TakenStreamValues& taken, std::uint64_t maxBytes);
  // Gives back what is left of taken values, each path's ahead of what its
  // queue holds, and empties `taken`.
  void restore(TakenStreamValues& taken);

  // Calls visitor(PathQueue&) for every queue the path expression reaches: the
  // nodes its tokens match ('*' as wildcard) and everything below them; all
  // queues when it has no tokens.
  template <class F>
  void visit(std::string_view expression, F&& visitor, bool includeHidden) {
    auto visitNode = [&visitor](Index::Node& node) {
      if (node.payload) {
        visitor(*node.payload);
      }
    };
    auto const tokens = tokenizePath(expression);
    if (tokens.empty()) {
      Index::doMatchAll(index_.root(), visitNode, IncludeHidden(includeHidden));
    } else {
      Index::doMatch(index_.root(), Index::Tokens(tokens), visitNode, IncludeHidden(includeHidden), Recursive(true),
                     MatchWildcards(true));
    }
  }

 private:
  using Index = PathIndex<std::optional<PathQueue>>;
  using QueueRef = std::reference_wrapper<PathQueue>;
  using Fill = std::function<void(PathQueue&)>;

  // Gives the queue its turn unless it has one, and wakes a waiter.
  void markReady(PathQueue& queue);
  void handleRemainingData(PathQueue& queue);
  PathQueue* nextData();
  kj::Promise<QueueRef> waitData();
  kj::Promise<utils::ts::ExceptionOr<void>> consume(Fill fill);
  kj::Promise<utils::ts::ExceptionOr<void>> consume(Fill fill, std::function<utils::ts::ExceptionOr<void>()> onTimeout,
                                                    std::chrono::milliseconds timeout);
  void fillFrom(PathQueue& queue, QXEvent& event);

  // Finds the queue of a path seen before without walking the index: a push
  // costs one hash lookup besides the copy. Queues are never removed.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
  };
  using QueuesByPath = std::unordered_map<std::string, PathQueue*, PathHash, std::equal_to<>>;

  std::uint64_t maxBytes_;
  kj::Timer& timer_;
  Index index_;
  QueuesByPath queuesByPath_;
  // Keyed by views of the queues' own paths (queues never go), so that a path
  // turning ready again costs no copy of its name.
  kj_asio::ProducerConsumerMap<std::string_view, QueueRef> ready_;
  std::unique_ptr<CapnpApiDeserializer> deserializer_;
  ReportStreamingError reportStreamingError_;
  bool lastFillFollowsLoss_ = false;
  // Takes so far, to tell a path's first turn in a take from its next.
  std::uint64_t takes_ = 0;
};

}  // namespace tolva
