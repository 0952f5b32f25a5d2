#include "base/tracing/span_processor.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/assertion.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/logging/logger_throttle.h"
#include "base/threading/exception_handler.h"
#include "base/threading/runnable.h"

namespace tolva::tracing {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline `timeout` from now; none for time-outs too long to add to the clock.
std::optional<Clock::time_point> deadlineAfter(std::chrono::microseconds timeout) {
  if (timeout >= std::chrono::hours(24 * 365)) {
    return std::nullopt;
  }
  return Clock::now() + timeout;
}

std::chrono::microseconds timeLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return std::chrono::microseconds::max();
  }
  return std::max(std::chrono::microseconds::zero(),
                  std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()));
}

template <class Predicate>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::optional<Clock::time_point> deadline, Predicate predicate) {
  if (!deadline) {
    cv.wait(lock, predicate);
    return true;
  }
  return cv.wait_until(lock, *deadline, predicate);
}

constexpr std::chrono::seconds kDropLogPeriod{5};

}  // namespace

namespace detail {

// Why spans were dropped, each told in a log line of its own.
enum class DropCause { queueFull, exportFailed, shutdownBound };
enum class DropReport { throttled, closing };

struct BatchState {
  BatchState(std::unique_ptr<SpanExporter> e, BatchSpanProcessorOptions const& o)
      : exporter(std::move(e)), options(o) {
    options.maxExportBatchSize = std::max<std::size_t>(1, std::min(options.maxExportBatchSize, options.maxQueueSize));
  }

  // Exports the spans in batches; called without the lock. The spans of a
  // failed batch are counted as lost, so that a flush waiting for them can say
  // so; once the shutdown has given up, the rest are dropped unsent.
  void exportAll(std::deque<std::unique_ptr<SpanData>>& spans) {
    while (!spans.empty()) {
      if (givenUp.load()) {
        drop(DropCause::shutdownBound, spans.size());
        spans.clear();
        return;
      }
      auto const count = std::min(spans.size(), options.maxExportBatchSize);
      std::vector<std::unique_ptr<SpanData>> batch;
      batch.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(spans.front()));
        spans.pop_front();
      }
      bool exported = false;
      try {
        exported = exporter->exportSpans(batch) == ExportResult::success;
      } catch (...) {
        // A failing exporter loses this batch only; the export thread and the
        // waiting flushes go on.
        logException(logging::Severity::debug, std::current_exception(), "Tracing export");
      }
      if (!exported && givenUp.load()) {
        // Ended by the shutdown's cancel.
        drop(DropCause::shutdownBound, count);
      } else if (!exported) {
        drop(DropCause::exportFailed, count);
      }
    }
  }

  // Counts spans that were never handed to the exporter, or whose export
  // failed or the shutdown ended, for the flushes and the log.
  void drop(DropCause cause, std::uint64_t count) {
    std::lock_guard lock(mutex);
    lostSpans += count;
    unlogged(cause) += count;
  }

  // A warning per cause with the count since the last one: while the
  // processor runs, at most one every few seconds for a full queue and as many
  // for failed exports; when it has stopped, one for each cause left untold.
  void logDrops(DropReport report) {
    for (auto const cause : {DropCause::queueFull, DropCause::exportFailed, DropCause::shutdownBound}) {
      std::uint64_t count = 0;
      {
        std::lock_guard lock(mutex);
        count = unlogged(cause);
      }
      if (count == 0) {
        continue;
      }
      switch (report) {
        case DropReport::throttled:
          if (cause == DropCause::shutdownBound ||
              !logging::detail::LoggerThrottle(kDropLogPeriod).let(throttleKey(cause))) {
            continue;
          }
          break;
        case DropReport::closing:
          break;
      }
      {
        std::lock_guard lock(mutex);
        unlogged(cause) -= count;
      }
      TOLVA_LOG(warning) << "Tracing: " << count << " ended spans were dropped unexported: " << causeText(cause);
    }
  }

  std::string causeText(DropCause cause) const {
    switch (cause) {
      case DropCause::queueFull:
        return "the export queue (" + std::to_string(options.maxQueueSize) + " spans) was full.";
      case DropCause::exportFailed:
        return "their export failed.";
      case DropCause::shutdownBound:
        return "the shutdown's time ran out before they were exported.";
    }
    TOLVA_UNREACHABLE("a drop has one of the causes");
  }

  std::uint64_t& unlogged(DropCause cause) {
    switch (cause) {
      case DropCause::queueFull:
        return unloggedQueueFull;
      case DropCause::exportFailed:
        return unloggedExportFailed;
      case DropCause::shutdownBound:
        return unloggedShutdown;
    }
    TOLVA_UNREACHABLE("a drop has one of the causes");
  }

  // Each processor's lines are throttled on their own.
  std::string throttleKey(DropCause cause) const {
    return "Tracing drops " + std::to_string(static_cast<int>(cause)) + " " +
           std::to_string(reinterpret_cast<std::uintptr_t>(this));
  }

  // No export round follows: the flushes and the shutdown stop waiting.
  void endRounds() {
    {
      std::lock_guard lock(mutex);
      drained = true;
    }
    flushed.notify_all();
  }

  bool exportsAtOnce() const { return options.scheduleDelay <= std::chrono::milliseconds::zero(); }

  std::unique_ptr<SpanExporter> const exporter;
  BatchSpanProcessorOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable flushed;
  std::deque<std::unique_ptr<SpanData>> queue;
  std::uint64_t flushRequests = 0;
  std::uint64_t flushesDone = 0;
  bool stopping = false;
  // Once the export thread has exported (or dropped) what was queued when the
  // shutdown began, or has ended.
  bool drained = false;
  // Set when the shutdown's time-out passed: what is still queued is dropped.
  std::atomic<bool> givenUp{false};
  // Spans dropped or in failed exports, ever; and as many as the last flush
  // reported, so that each flush answers for the spans since the one before.
  std::uint64_t lostSpans = 0;
  std::uint64_t lostReported = 0;
  std::uint64_t unloggedQueueFull = 0;
  std::uint64_t unloggedExportFailed = 0;
  std::uint64_t unloggedShutdown = 0;
};

// Failures of an export thread go to the debug log; the traced calls never see them.
class LoggingExceptionHandler : public threading::ExceptionHandler {
 public:
  constexpr LoggingExceptionHandler() = default;

 private:
  void doHandleException(std::exception_ptr const& exception) override {
    logException(logging::Severity::debug, exception, "Tracing export");
  }
};

// Constant-initialised and stateless, so that export threads stopped during
// process exit still find it.
constinit LoggingExceptionHandler exportHandler;

LoggingExceptionHandler& exportExceptionHandler() { return exportHandler; }

class BatchExportWorker : public threading::Runnable {
 public:
  explicit BatchExportWorker(std::shared_ptr<BatchState> state)
      : Runnable("tracingExport", exportExceptionHandler(), std::chrono::milliseconds(10000)),
        state_(std::move(state)) {}

 protected:
  void run() override {
    auto& s = *state_;
    std::deque<std::unique_ptr<SpanData>> taken;
    std::uint64_t flushTarget = 0;
    bool last = false;
    {
      std::unique_lock lock(s.mutex);
      if (s.exportsAtOnce()) {
        // No delay: each span is exported as soon as it arrives, and the thread
        // sleeps while there is none (rather than spinning).
        s.wake.wait(lock, [&] { return s.stopping || s.flushRequests > s.flushesDone || !s.queue.empty(); });
      } else {
        s.wake.wait_for(lock, s.options.scheduleDelay, [&] {
          return s.stopping || s.flushRequests > s.flushesDone || s.queue.size() >= s.options.maxExportBatchSize;
        });
      }
      // Once stopping, no span is queued any more: this round takes the last.
      last = s.stopping;
      taken.swap(s.queue);
      flushTarget = s.flushRequests;
    }
    s.exportAll(taken);
    {
      std::lock_guard lock(s.mutex);
      s.flushesDone = std::max(s.flushesDone, flushTarget);
    }
    if (last) {
      s.endRounds();
    }
    s.flushed.notify_all();
    s.logDrops(DropReport::throttled);
    if (last) {
      requestLoopStop();
    }
  }

  // A thread that failed has no last round: nobody waits for it.
  void onThreadFailure(std::exception_ptr const& /*exception*/) override { state_->endRounds(); }

 private:
  std::shared_ptr<BatchState> state_;
};

}  // namespace detail

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions const& options)
    : state_(std::make_shared<detail::BatchState>(std::move(exporter), options)),
      worker_(std::make_shared<detail::BatchExportWorker>(state_)) {
  worker_->start();
}

BatchSpanProcessor::~BatchSpanProcessor() {
  try {
    shutdown(kShutdownBound);
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "BatchSpanProcessor dtor");
  }
}

BatchSpanProcessorOptions const& BatchSpanProcessor::options() const { return state_->options; }

void BatchSpanProcessor::onEnd(std::unique_ptr<SpanData> span) {
  auto& s = *state_;
  bool fullBatch = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) {
      return;
    }
    if (s.queue.size() >= s.options.maxQueueSize) {
      ++s.lostSpans;
      ++s.unloggedQueueFull;
      return;
    }
    s.queue.push_back(std::move(span));
    fullBatch = s.queue.size() >= s.options.maxExportBatchSize || s.exportsAtOnce();
  }
  if (fullBatch) {
    s.wake.notify_one();
  }
}

bool BatchSpanProcessor::forceFlush(std::chrono::microseconds timeout) {
  auto& s = *state_;
  auto const deadline = deadlineAfter(timeout);
  bool exported = false;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopping) {
      return false;
    }
    auto const target = ++s.flushRequests;
    auto const lostBefore = s.lostReported;
    s.wake.notify_one();
    // A shutdown that begins meanwhile exports the same spans.
    bool const done = waitUntil(s.flushed, lock, deadline, [&] { return s.flushesDone >= target || s.drained; });
    exported = done && s.lostSpans == lostBefore;
    s.lostReported = std::max(s.lostReported, s.lostSpans);
  }
  s.logDrops(detail::DropReport::throttled);
  return exported && s.exporter->forceFlush(timeLeft(deadline));
}

bool BatchSpanProcessor::shutdown(std::chrono::microseconds timeout) {
  auto& s = *state_;
  auto const deadline = deadlineAfter(timeout);
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) {
      return true;
    }
    s.stopping = true;
  }
  s.wake.notify_all();
  bool inTime = true;
  {
    // The export thread exports what is queued, batch by batch; an export may
    // take until its own deadline.
    std::unique_lock lock(s.mutex);
    inTime = waitUntil(s.flushed, lock, deadline, [&] { return s.drained; });
  }
  if (!inTime) {
    // Past the time-out the exporter is shut down, which ends the export in
    // flight, and the thread drops what is left.
    s.givenUp.store(true);
    s.exporter->shutdown(std::chrono::microseconds::zero());
  }
  try {
    worker_->stop();
  } catch (threading::JoinTimeoutException const&) {
    logException(logging::Severity::debug, std::current_exception(), "BatchSpanProcessor::shutdown()");
  }
  // A thread stopped before its last round (the shutdown gave up, or it failed) left the queue.
  std::deque<std::unique_ptr<SpanData>> left;
  {
    std::lock_guard lock(s.mutex);
    left.swap(s.queue);
  }
  if (!left.empty()) {
    s.drop(detail::DropCause::shutdownBound, left.size());
  }
  s.endRounds();
  s.logDrops(detail::DropReport::closing);
  return s.exporter->shutdown(timeLeft(deadline)) && inTime;
}

}  // namespace tolva::tracing
