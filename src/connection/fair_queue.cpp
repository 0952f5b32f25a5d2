#include "connection/fair_queue.h"

#include <algorithm>
#include <iterator>

#include <boost/throw_exception.hpp>
#include <kj/time.h>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"

namespace tolva {

namespace {

// Slabs of about a 32nd of a queue's cap, so that the two a queue may have in
// part use are a small part of it; none for caps too small for 4 KiB blocks.
constexpr std::uint64_t kSlabsPerCap = 32;
constexpr std::size_t kSmallestSlabBytes = std::size_t{4} << 10;
constexpr std::size_t kLargestSlabBytes = std::size_t{1} << 20;
// Values of up to a 16th of a slab, and at most 16 KiB, are cut from slabs.
constexpr std::size_t kLargestSlabPieceBytes = std::size_t{16} << 10;
// The huge-page arena only for caps that hold many of its mappings.
constexpr std::uint64_t kArenaBlocksPerCap = 16;
// The ring of values takes at most half the cap.
constexpr std::uint64_t kRingShareOfCap = 2;
// A path takes at most this part of a take's budget a turn, so that the paths
// with data share a take. A take of whole backlogs in turn handed a poller the
// budget (a third of a second of a fast stream) from one path and the next
// take from the next: the streams reached it that far out of step.
constexpr std::uint64_t kTakeShares = 64;

std::optional<StreamValueArena> slabsFor(std::uint64_t maxBytes) {
  std::uint64_t const wanted = maxBytes / kSlabsPerCap;
  if (wanted < kSmallestSlabBytes) return std::nullopt;
  std::size_t block = kSmallestSlabBytes;
  while (block * 2 <= wanted && block < kLargestSlabBytes) block *= 2;
  return StreamValueArena::slabs(block, std::min(block / 16, kLargestSlabPieceBytes));
}

std::optional<StreamValueArena> arenaFor(std::uint64_t maxBytes) {
  if (maxBytes / kArenaBlocksPerCap < StreamValueArena::kPagesBytes) return std::nullopt;
  return StreamValueArena();
}

}  // namespace

FairQueue::PathQueue::PathQueue(std::string path, std::uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes), slabs_(slabsFor(maxBytes)), arena_(arenaFor(maxBytes)) {}

void FairQueue::PathQueue::push(tolva_capnp::AnnotatedValue::Reader value) {
  pushOfPath(value, value.getMetadata(), false);
}

void FairQueue::PathQueue::pushOfPath(tolva_capnp::AnnotatedValue::Reader value,
                                      tolva_capnp::AnnotatedValue::Metadata::Reader metadata, bool pathKnown) {
  if (metadata.getTimestamp() < oldestAccepted_) {
    return;
  }
  detail::CompactScalar scalar{};
  auto heldAs = Values::heldAsFor(value, metadata, scalar);
  if (heldAs != detail::HeldAs::copy && !pathKnown) {
    auto const path = metadata.getPath();
    if (std::string_view(path.cStr(), path.size()) != path_) heldAs = detail::HeldAs::copy;
  }
  // A larger ring would take more than its share of the cap: the oldest
  // values go until the ring the value goes into has room.
  while (!values_.empty() && values_.grownRingBytes(heldAs) > maxBytes_ / kRingShareOfCap) {
    dropForCap();
  }
  if (heldAs != detail::HeldAs::copy) {
    values_.pushScalar(heldAs, scalar);
  } else {
    auto const words = OwnedStreamValue::copyWords(value);
    auto& added = values_.emplaceCopy(value, storageFor(words), words, cumulativeBytes_);
    ownBytes_ += ownBytes(added);
    // The value's own words, without the root pointer of its copy.
    cumulativeBytes_ += 8 * (words - 1);
  }
  if (values_.size() > highWater_) highWater_ = values_.size();
  capQueueSize();
}

bool FairQueue::PathQueue::acceptable(tolva_capnp::AnnotatedValue::Reader const& value) const {
  return value.getMetadata().getTimestamp() >= oldestAccepted_;
}

std::uint64_t FairQueue::PathQueue::heldBytes() const noexcept {
  // A spare block also takes a node of the map that finds it.
  constexpr std::uint64_t spareNodeBytes = sizeof(decltype(spare_)::value_type) + 4 * sizeof(void*);
  std::uint64_t const name = path_.capacity() > 15 ? StreamValueStorage::heapBlockBytes(path_.capacity() + 1) : 0;
  return name + ringBytes() + ownBytes_ + (slabs_ ? slabs_->heldBytes() : 0) +
         (arena_ ? arena_->heldBytes() : 0) + spareOccupied_ +
         spare_.size() * StreamValueStorage::heapBlockBytes(spareNodeBytes);
}

std::uint64_t FairQueue::PathQueue::ringBytes() const noexcept { return values_.ringBytes(); }

void FairQueue::PathQueue::capQueueSize() {
  while (heldBytes() > maxBytes_) {
    // Memory kept for later goes before any value does.
    if (releaseKept()) continue;
    if (values_.empty()) {
      // Not even an empty ring fits.
      values_.release();
      break;
    }
    dropForCap();
  }
}

void FairQueue::PathQueue::dropForCap() {
  dropOldest(1, false);
  lossPending_ = true;
}

bool FairQueue::PathQueue::releaseKept() {
  std::uint64_t released = 0;
  if (!spare_.empty()) {
    released += spareOccupied_;
    spare_.clear();
    spareWords_ = 0;
    spareOccupied_ = 0;
  }
  if (slabs_) released += slabs_->releaseKept();
  if (arena_) released += arena_->releaseKept();
  return released > 0;
}

void FairQueue::PathQueue::consume(std::uint64_t n) {
  dropOldest(static_cast<std::size_t>(std::min<std::uint64_t>(n, values_.size())));
}

FairQueue::PathQueue::Taken FairQueue::PathQueue::takeFront(Values& out, std::uint64_t maxBytes,
                                                            std::size_t maxValues) {
  std::uint64_t bytes = 0;
  std::size_t n = 0;
  values_.visitFront([&](detail::QueuedValueView const& value) {
    if (n > 0 && (bytes >= maxBytes || n >= maxValues)) return false;
    bytes += value.copy != nullptr ? 8 * value.copy->storageWords() + sizeof(Values::Copy)
                                   : sizeof(detail::CompactScalar);
    ++n;
    return true;
  });
  countOut(n);
  values_.moveFrontTo(out, n);
  if (values_.empty()) afterEmptied();
  return {bytes, n};
}

void FairQueue::PathQueue::restoreFront(Values&& values) {
  countIn(values);
  values_.prepend(std::move(values));
  if (values_.size() > highWater_) highWater_ = values_.size();
  capQueueSize();
}

void FairQueue::PathQueue::filterDataOlderThan(std::uint64_t timestamp) {
  // The first value not older, by bisection.
  std::size_t first = 0;
  std::size_t last = values_.size();
  while (first < last) {
    std::size_t const middle = first + (last - first) / 2;
    if (values_.at(middle).timestamp() < timestamp) {
      first = middle + 1;
    } else {
      last = middle;
    }
  }
  dropOldest(first);
  oldestAccepted_ = timestamp;
}

std::uint64_t FairQueue::PathQueue::ownBytes(OwnedStreamValue const& value) noexcept {
  auto const& storage = value.storage();
  return storage.isArenaPiece() ? 0 : storage.occupiedBytes();
}

void FairQueue::PathQueue::countIn(Values const& values) noexcept {
  if (values.compactSize() == values.size()) return;
  values.visitFront([this](detail::QueuedValueView const& value) {
    if (value.copy != nullptr) ownBytes_ += ownBytes(*value.copy);
    return true;
  });
}

void FairQueue::PathQueue::countOut(std::size_t n) noexcept {
  if (values_.compactSize() == values_.size()) return;
  values_.visitFront([&](detail::QueuedValueView const& value) {
    if (n == 0) return false;
    --n;
    if (value.copy != nullptr) ownBytes_ -= ownBytes(*value.copy);
    return true;
  });
}

void FairQueue::PathQueue::dropOldest(std::size_t n, bool keepMemory) {
  countOut(n);
  if (keepMemory) {
    values_.popFront(n, [this](Values::Copy& copy) { keepSpare(copy.releaseStorage()); });
  } else {
    values_.popFront(n);
  }
  if (values_.empty()) afterEmptied();
}

void FairQueue::PathQueue::afterEmptied() {
  // A stream swings between what it gathers over a poll interval and nothing:
  // the ring keeps room for twice the last swing.
  values_.shrinkTo(2 * highWater_);
  highWater_ = 0;
}

StreamValueStorage FairQueue::PathQueue::storageFor(std::size_t words) {
  if (slabs_ && slabs_->takes(words)) {
    return slabs_->take(words);
  }
  if (words < minSpareWords) {
    return StreamValueStorage(words);
  }
  // The smallest block that holds the copy, unless it would double its memory.
  auto const best = spare_.lower_bound(words);
  if (best == spare_.end() || best->first / 2 > words) {
    return arena_ ? arena_->take(words) : StreamValueStorage(words);
  }
  auto taken = std::move(best->second);
  spareWords_ -= best->first;
  spareOccupied_ -= taken.occupiedBytes();
  spare_.erase(best);
  return taken;
}

void FairQueue::PathQueue::keepSpare(StreamValueStorage storage) {
  // A piece of an arena's block goes back to it: kept, it would keep all of
  // the block.
  if (storage.isArenaPiece()) {
    return;
  }
  auto const words = storage.size();
  if (words < minSpareWords || words > maxSpareWords) {
    return;
  }
  if (spareWords_ + words > maxSpareWords) {
    // Smaller blocks make room for a larger one, so that the blocks kept
    // follow the sizes the path streams; none goes unless that makes room.
    std::size_t smaller = 0;
    for (auto it = spare_.begin(); it != spare_.end() && it->first < words; ++it) {
      smaller += it->first;
    }
    if (spareWords_ - smaller + words > maxSpareWords) {
      return;
    }
    while (spareWords_ + words > maxSpareWords) {
      spareWords_ -= spare_.begin()->first;
      spareOccupied_ -= spare_.begin()->second.occupiedBytes();
      spare_.erase(spare_.begin());
    }
  }
  spareWords_ += words;
  spareOccupied_ += storage.occupiedBytes();
  spare_.emplace(words, std::move(storage));
}

FairQueue::FairQueue(kj::Timer& timer, std::unique_ptr<CapnpApiDeserializer> deserializer,
                     std::uint64_t maxBytesPerPath, ReportStreamingError reportStreamingError)
    : maxBytes_(maxBytesPerPath),
      timer_(timer),
      deserializer_(std::move(deserializer)),
      reportStreamingError_(reportStreamingError) {}

void FairQueue::push(tolva_capnp::AnnotatedValue::Reader value) {
  if (reportStreamingError_ == ReportStreamingError::no && value.hasValue() && value.getValue().isStreamingError()) {
    return;
  }
  // Read once here for the queue too: each step into the message is a call.
  auto const metadata = value.getMetadata();
  auto const pathText = metadata.getPath();
  auto& queue = getQueue(std::string_view(pathText.cStr(), pathText.size()));
  queue.pushOfPath(value, metadata, true);
  // Also when the value was refused or capped away at once: the turn that
  // finds the queue empty forgets the path.
  markReady(queue);
}

void FairQueue::markReady(PathQueue& queue) {
  if (queue.inTurn_) {
    ready_.notify();
    return;
  }
  ready_.produce(queue.path(), queue);
  queue.inTurn_ = true;
}

FairQueue::PathQueue& FairQueue::getQueue(std::string_view path) {
  if (auto const known = queuesByPath_.find(path); known != queuesByPath_.end()) {
    return *known->second;
  }
  // No event carries a longer path: its values could never be delivered, and
  // the index would only grow with the square of its length.
  detail::checkEventPathLength(path);
  if (tokenizePath(path).empty()) {
    BOOST_THROW_EXCEPTION(QXIllegalPathException("A streamed value needs a node path, not '" + std::string(path) + "'."));
  }
  auto& node = index_.addPath(path).first;
  // The node may exist already as the prefix of a longer path.
  if (!node.payload) {
    node.payload.emplace(std::string(path), maxBytes_);
  }
  queuesByPath_.emplace(std::string(path), &*node.payload);
  return *node.payload;
}

void FairQueue::handleRemainingData(PathQueue& queue) {
  if (queue.empty()) {
    ready_.erase(queue.path());
    queue.inTurn_ = false;
  }
}

FairQueue::PathQueue* FairQueue::nextData() {
  while (!ready_.empty()) {
    auto turn = ready_.takeTurn();
    PathQueue& queue = turn->second;
    if (!queue.empty()) {
      return &queue;
    }
    queue.inTurn_ = false;
    ready_.erase(turn);
  }
  return nullptr;
}

kj::Promise<FairQueue::QueueRef> FairQueue::waitData() {
  return ready_.waitNotEmpty().then([this]() -> kj::Promise<QueueRef> {
    if (auto* queue = nextData()) {
      return QueueRef(*queue);
    }
    return waitData();
  });
}

kj::Promise<utils::ts::ExceptionOr<void>> FairQueue::consume(Fill fill) {
  return waitData().then([this, fill = std::move(fill)](QueueRef queue) {
    utils::ts::ExceptionOr<void> result = utils::ts::ok();
    try {
      fill(queue);
    } catch (...) {
      result = utils::ts::wrapCurrentException();
    }
    handleRemainingData(queue);
    return result;
  });
}

kj::Promise<utils::ts::ExceptionOr<void>> FairQueue::consume(
    Fill fill, std::function<utils::ts::ExceptionOr<void>()> onTimeout, std::chrono::milliseconds timeout) {
  auto const deadline =
      kj::systemPreciseMonotonicClock().now() + static_cast<std::int64_t>(timeout.count()) * kj::MILLISECONDS;
  return timer_.timeoutAt(deadline, consume(std::move(fill)))
      .catch_([onTimeout = std::move(onTimeout)](kj::Exception&& failure) -> utils::ts::ExceptionOr<void> {
        if (failure.getType() == kj::Exception::Type::OVERLOADED) {
          return onTimeout();
        }
        return utils::ts::wrapException(Exception(failure.getDescription().cStr()));
      });
}

void FairQueue::fillFrom(PathQueue& queue, QXEvent& event) {
  auto const used = queue.values_.fill(queue.path(), event, deserializer_->apiLevel());
  // Told by an event that went out: a failed fill leaves it for the next.
  lastFillFollowsLoss_ = queue.takeLoss();
  queue.consume(used);
}

bool FairQueue::take(TakenStreamValues& taken, std::uint64_t maxBytes, std::size_t maxValues) {
  TOLVA_ASSERT(taken.empty(), "values are taken into an empty TakenStreamValues");
  taken.level_ = deserializer_->apiLevel();
  ++takes_;
  std::uint64_t const share = std::max<std::uint64_t>(maxBytes / kTakeShares, 1);
  std::size_t const valueShare = std::max<std::size_t>(maxValues / kTakeShares, 1);
  std::uint64_t bytes = 0;
  std::size_t values = 0;
  while (bytes < maxBytes && values < maxValues) {
    auto* queue = nextData();
    if (queue == nullptr) break;
    // A path's turns in one take add to its one entry: filled in turn with the
    // other paths', its values keep their order.
    if (queue->takenIn_ != takes_) {
      queue->takenIn_ = takes_;
      queue->takenAt_ = taken.paths_.size();
      auto& path = taken.paths_.emplace_back();
      path.path = queue->path();
      path.lossBefore = queue->takeLoss();
    }
    auto const took = queue->takeFront(taken.paths_[queue->takenAt_].values, std::min(share, maxBytes - bytes),
                                       std::min(valueShare, maxValues - values));
    bytes += took.bytes;
    values += took.values;
    handleRemainingData(*queue);
  }
  return !taken.empty();
}

void FairQueue::restore(TakenStreamValues& taken) {
  for (auto& path : taken.paths_) {
    if (path.values.empty()) continue;
    auto& queue = getQueue(path.path);
    if (path.lossBefore) queue.noteLoss();
    queue.restoreFront(std::move(path.values));
    markReady(queue);
  }
  taken.clear();
}

bool TakenStreamValues::fill(QXEvent& event) {
  lastFillFollowsLoss_ = false;
  while (!paths_.empty()) {
    if (turn_ >= paths_.size()) turn_ = 0;
    auto const current = paths_.begin() + static_cast<std::ptrdiff_t>(turn_);
    auto& values = current->values;
    if (values.empty()) {
      paths_.erase(current);
      continue;
    }
    auto const used = values.fill(current->path, event, level_);
    lastFillFollowsLoss_ = std::exchange(current->lossBefore, false);
    values.popFront(used);
    if (values.empty()) {
      // The next path moves into this place, and its turn is next.
      paths_.erase(current);
    } else {
      ++turn_;
    }
    return true;
  }
  return false;
}

kj_asio::Hopefully<void> FairQueue::populate(QXEvent& event, std::chrono::milliseconds timeout) {
  lastFillFollowsLoss_ = false;
  return kj_asio::Hopefully<void>(consume([this, &event](PathQueue& queue) { fillFrom(queue, event); },
                                          []() { return utils::ts::ok(); }, timeout));
}

utils::ts::ExceptionOr<bool> FairQueue::tryPopulate(QXEvent& event) {
  lastFillFollowsLoss_ = false;
  try {
    auto* queue = nextData();
    if (queue == nullptr) {
      return false;
    }
    fillFrom(*queue, event);
    return true;
  } catch (...) {
    return utils::ts::wrapCurrentException().exception();
  }
}

}  // namespace tolva
