#include "base/tracing/span_processor.h"

#include <algorithm>
#include <vector>

#include "base/errors/try_and_catch.h"
#include "base/threading/exception_handler.h"
#include "base/threading/runnable.h"

namespace tolva::tracing {
namespace detail {

struct BatchState {
  BatchState(std::unique_ptr<SpanExporter> e, BatchSpanProcessorOptions const& o)
      : exporter(std::move(e)), options(o) {
    options.maxExportBatchSize = std::max<std::size_t>(1, std::min(options.maxExportBatchSize, options.maxQueueSize));
  }

  // Exports the spans in batches; called without the lock. Each failed batch
  // is counted, so that a flush waiting for it can say that it failed.
  void exportAll(std::deque<std::unique_ptr<SpanData>>& spans) {
    while (!spans.empty()) {
      auto const count = std::min(spans.size(), options.maxExportBatchSize);
      std::vector<std::unique_ptr<SpanData>> batch;
      batch.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(spans.front()));
        spans.pop_front();
      }
      bool exported = false;
      {
        std::lock_guard lock(exportMutex);
        try {
          exported = exporter->exportSpans(batch) == ExportResult::success;
        } catch (...) {
          // A failing exporter loses this batch only; the export thread and the
          // waiting flushes go on.
          logException(logging::Severity::debug, std::current_exception(), "Tracing export");
        }
      }
      if (!exported) {
        std::lock_guard lock(mutex);
        ++failedExports;
      }
    }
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
  // While the export thread exports what it took from the queue.
  bool exporting = false;
  std::uint64_t failedExports = 0;
  // One export at a time: the final export of shutdown may meet the thread's last one.
  std::mutex exportMutex;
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
      if (s.stopping) {
        requestLoopStop();
        return;
      }
      taken.swap(s.queue);
      flushTarget = s.flushRequests;
      s.exporting = true;
    }
    s.exportAll(taken);
    {
      std::lock_guard lock(s.mutex);
      s.flushesDone = std::max(s.flushesDone, flushTarget);
      s.exporting = false;
    }
    s.flushed.notify_all();
  }

 private:
  std::shared_ptr<BatchState> state_;
};

}  // namespace detail

namespace {

// Waits without a deadline for time-outs too long to add to the clock.
template <class Predicate>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::microseconds timeout,
             Predicate predicate) {
  if (timeout >= std::chrono::hours(24 * 365)) {
    cv.wait(lock, predicate);
    return true;
  }
  return cv.wait_for(lock, timeout, predicate);
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions const& options)
    : state_(std::make_shared<detail::BatchState>(std::move(exporter), options)),
      worker_(std::make_shared<detail::BatchExportWorker>(state_)) {
  worker_->start();
}

BatchSpanProcessor::~BatchSpanProcessor() {
  try {
    shutdown(std::chrono::microseconds::max());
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
    if (s.stopping || s.queue.size() >= s.options.maxQueueSize) {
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
  std::unique_lock lock(s.mutex);
  if (s.stopping) {
    return false;
  }
  auto const target = ++s.flushRequests;
  auto const failedBefore = s.failedExports;
  s.wake.notify_one();
  bool const done = waitFor(s.flushed, lock, timeout, [&] { return s.flushesDone >= target || s.stopping; });
  // An export that failed meanwhile held spans that ended before this call.
  bool const exported = done && s.flushesDone >= target && s.failedExports == failedBefore;
  lock.unlock();
  return exported && s.exporter->forceFlush(timeout);
}

bool BatchSpanProcessor::shutdown(std::chrono::microseconds timeout) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) {
      return true;
    }
    s.stopping = true;
  }
  s.wake.notify_all();
  s.flushed.notify_all();
  bool inTime = true;
  {
    // An export in flight may take until its own deadline; past the time-out
    // the exporter is shut down, which ends that export, and what is still
    // queued is dropped.
    std::unique_lock lock(s.mutex);
    inTime = waitFor(s.flushed, lock, timeout, [&] { return !s.exporting; });
  }
  if (!inTime) {
    s.exporter->shutdown(std::chrono::microseconds::zero());
  }
  try {
    worker_->stop();
  } catch (threading::JoinTimeoutException const&) {
    logException(logging::Severity::debug, std::current_exception(), "BatchSpanProcessor::shutdown()");
  }
  std::deque<std::unique_ptr<SpanData>> rest;
  {
    std::lock_guard lock(s.mutex);
    rest.swap(s.queue);
  }
  s.exportAll(rest);
  return s.exporter->shutdown(timeout) && inTime;
}

}  // namespace tolva::tracing
