#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/tracing/span.h"
#include "base/tracing/span_exporter.h"

namespace tolva::tracing {

// Receives the spans of a tracer provider as they end.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;

  virtual void onEnd(std::unique_ptr<SpanData> span) = 0;
  virtual bool forceFlush(std::chrono::microseconds timeout) = 0;
  virtual bool shutdown(std::chrono::microseconds timeout) = 0;
};

// The most that a shutdown waits, in all, for the spans still queued: the time
// one export to a collector may take by default. What is not exported by then
// is dropped.
inline constexpr std::chrono::seconds kShutdownBound{10};

struct BatchSpanProcessorOptions {
  std::size_t maxQueueSize = 2048;
  std::chrono::milliseconds scheduleDelay{5000};
  std::size_t maxExportBatchSize = 512;
};

namespace detail {
class BatchExportWorker;
struct BatchState;
}  // namespace detail

// Queues ended spans and exports them in batches from a thread of its own:
// every schedule delay, as soon as a full batch is waiting, and on flush. Spans
// that arrive while the queue is full are dropped rather than slowing the
// traced call down; they are counted, and the log says how many (a warning at
// most once per five seconds). The spans of a failed export are lost, counted
// and told alike, in a warning of their own.
class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions const& options);
  // Shuts down within kShutdownBound.
  ~BatchSpanProcessor() override;

  void onEnd(std::unique_ptr<SpanData> span) override;
  // Exports everything that ended before the call; false when the time-out
  // passed first, or when a span that ended since the previous flush was
  // dropped or its export failed.
  bool forceFlush(std::chrono::microseconds timeout) override;
  // Exports what is queued, stops the thread and shuts the exporter down, all
  // within the time-out: past it, the export in flight is ended by the
  // exporter's shutdown and the batches still queued are dropped (false then).
  // Spans that end afterwards are not taken.
  bool shutdown(std::chrono::microseconds timeout) override;

  BatchSpanProcessorOptions const& options() const;

 private:
  std::shared_ptr<detail::BatchState> state_;
  std::shared_ptr<detail::BatchExportWorker> worker_;
};

}  // namespace tolva::tracing
