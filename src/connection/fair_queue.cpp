#include "connection/fair_queue.h"

#include <algorithm>
#include <iterator>

#include <boost/throw_exception.hpp>
#include <kj/time.h>

#include "base/errors/exception.h"

namespace tolva {

void FairQueue::PathQueue::push(tolva_capnp::AnnotatedValue::Reader value) {
  if (!acceptable(value)) {
    return;
  }
  auto const words = OwnedStreamValue::copyWords(value);
  values_.emplace_back(value, takeSpare(words), cumulativeBytes_);
  // The value's own words, without the root pointer of its copy.
  cumulativeBytes_ += 8 * (words - 1);
  capQueueSize();
}

bool FairQueue::PathQueue::acceptable(tolva_capnp::AnnotatedValue::Reader const& value) const {
  return value.getMetadata().getTimestamp() >= oldestAccepted_;
}

void FairQueue::PathQueue::capQueueSize() {
  std::size_t n = 0;
  while (n < values_.size() && cumulativeBytes_ - values_[n].cumulativeSize() > maxBytes_) {
    ++n;
  }
  dropOldest(n);
}

void FairQueue::PathQueue::consume(std::uint64_t n) {
  dropOldest(static_cast<std::size_t>(std::min<std::uint64_t>(n, values_.size())));
}

std::uint64_t FairQueue::PathQueue::takeFront(Values& out, std::uint64_t maxBytes) {
  std::uint64_t bytes = 0;
  std::size_t n = 0;
  while (n < values_.size() && (n == 0 || bytes < maxBytes)) {
    bytes += 8 * values_[n].storageWords();
    ++n;
  }
  auto const end = values_.begin() + static_cast<std::ptrdiff_t>(n);
  std::move(values_.begin(), end, std::back_inserter(out));
  values_.erase(values_.begin(), end);
  return bytes;
}

void FairQueue::PathQueue::restoreFront(Values&& values) {
  values_.insert(values_.begin(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  values.clear();
  capQueueSize();
}

void FairQueue::PathQueue::filterDataOlderThan(std::uint64_t timestamp) {
  auto const firstKept = std::lower_bound(
      values_.begin(), values_.end(), timestamp,
      [](detail::OwnedStreamValueWithCumulativeSize const& v, std::uint64_t t) { return v.timestamp() < t; });
  dropOldest(static_cast<std::size_t>(firstKept - values_.begin()));
  oldestAccepted_ = timestamp;
}

void FairQueue::PathQueue::dropOldest(std::size_t n) {
  auto const end = values_.begin() + static_cast<std::ptrdiff_t>(n);
  for (auto it = values_.begin(); it != end; ++it) {
    keepSpare(it->releaseStorage());
  }
  values_.erase(values_.begin(), end);
}

StreamValueStorage FairQueue::PathQueue::takeSpare(std::size_t words) {
  if (words < minSpareWords) {
    return StreamValueStorage(words);
  }
  // The smallest block that holds the copy, unless it would double its memory.
  auto const best = spare_.lower_bound(words);
  if (best == spare_.end() || best->first / 2 > words) {
    return arena_.take(words);
  }
  auto taken = std::move(best->second);
  spareWords_ -= best->first;
  spare_.erase(best);
  return taken;
}

void FairQueue::PathQueue::keepSpare(StreamValueStorage storage) {
  // A piece of the arena's pages goes back to them: kept, it would keep all of
  // them.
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
      spare_.erase(spare_.begin());
    }
  }
  spareWords_ += words;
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
  auto const pathText = value.getMetadata().getPath();
  auto& queue = getQueue(std::string_view(pathText.cStr(), pathText.size()));
  queue.push(value);
  // Also when the value was refused or capped away at once: the turn that
  // finds the queue empty forgets the path.
  ready_.produce(queue.path(), queue);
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
  }
}

FairQueue::PathQueue* FairQueue::nextData() {
  while (!ready_.empty()) {
    auto turn = ready_.takeTurn();
    PathQueue& queue = turn->second;
    if (!queue.empty()) {
      return &queue;
    }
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
  auto const used = deserializer_->fillEvent(queue.path(), queue.begin(), queue.end(), event);
  queue.consume(used);
}

bool FairQueue::take(TakenStreamValues& taken, std::uint64_t maxBytes) {
  taken.level_ = deserializer_->apiLevel();
  std::uint64_t bytes = 0;
  while (bytes < maxBytes) {
    auto* queue = nextData();
    if (queue == nullptr) break;
    auto& path = taken.paths_.emplace_back();
    path.path = queue->path();
    bytes += queue->takeFront(path.values, maxBytes - bytes);
    handleRemainingData(*queue);
  }
  return !taken.empty();
}

void FairQueue::restore(TakenStreamValues& taken) {
  for (auto& path : taken.paths_) {
    if (path.values.empty()) continue;
    auto& queue = getQueue(path.path);
    queue.restoreFront(std::move(path.values));
    ready_.produce(queue.path(), queue);
  }
  taken.clear();
}

bool TakenStreamValues::fill(QXEvent& event) {
  while (!paths_.empty()) {
    if (turn_ >= paths_.size()) turn_ = 0;
    auto const current = paths_.begin() + static_cast<std::ptrdiff_t>(turn_);
    auto& values = current->values;
    if (values.empty()) {
      paths_.erase(current);
      continue;
    }
    auto const used = fillEvent(current->path, values.begin(), values.end(), event, level_);
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(used));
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
  return kj_asio::Hopefully<void>(consume([this, &event](PathQueue& queue) { fillFrom(queue, event); },
                                          []() { return utils::ts::ok(); }, timeout));
}

utils::ts::ExceptionOr<bool> FairQueue::tryPopulate(QXEvent& event) {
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
