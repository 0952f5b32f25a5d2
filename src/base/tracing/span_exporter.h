#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/tracing/span.h"

namespace tolva::tracing {

enum class ExportResult { success, failure };

// Sends ended spans somewhere. Called from a processor's export thread and, for
// flush and shutdown, from the caller's thread: implementations guard themselves.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;

  virtual ExportResult exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) = 0;
  virtual bool forceFlush(std::chrono::microseconds /*timeout*/) { return true; }
  virtual bool shutdown(std::chrono::microseconds /*timeout*/) { return true; }
};

// Writes each span as a readable block of text into a stream.
class OstreamSpanExporter : public SpanExporter {
 public:
  // Into a stream that the caller keeps alive and reads only when no export runs.
  explicit OstreamSpanExporter(std::ostream& out) : mutex_(std::make_shared<std::mutex>()), out_(out) {}
  // Into a stream shared with readers that hold `mutex` while they read or empty
  // it; the exporter keeps both alive, however long its processor outlives them.
  OstreamSpanExporter(std::shared_ptr<std::ostream> out, std::shared_ptr<std::mutex> mutex)
      : mutex_(std::move(mutex)), out_(*out), sharedOut_(std::move(out)) {}

  ExportResult exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) override;
  bool forceFlush(std::chrono::microseconds timeout) override;
  bool shutdown(std::chrono::microseconds timeout) override;

 private:
  std::shared_ptr<std::mutex> const mutex_;
  std::ostream& out_;
  std::shared_ptr<std::ostream> const sharedOut_;
  bool shutDown_ = false;
};

// Keeps exported spans in memory, where tests read them.
class InMemorySpanData {
 public:
  std::vector<SpanData> spans() const;
  void clear();
  void add(std::vector<std::unique_ptr<SpanData>>& spans);

 private:
  mutable std::mutex mutex_;
  std::vector<SpanData> spans_;
};

class InMemorySpanExporter : public SpanExporter {
 public:
  InMemorySpanExporter() : data_(std::make_shared<InMemorySpanData>()) {}

  ExportResult exportSpans(std::vector<std::unique_ptr<SpanData>>& spans) override;
  std::shared_ptr<InMemorySpanData> data() const { return data_; }

 private:
  std::shared_ptr<InMemorySpanData> data_;
};

}  // namespace tolva::tracing
