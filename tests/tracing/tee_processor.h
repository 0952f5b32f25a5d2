#pragma once

#include <memory>

#include "base/tracing/span_processor.h"

namespace tolva::testing {

// Hands each ended span to two processors, so that one set of calls reaches two
// exporters (the collector's and the in-memory one).
class TeeProcessor : public tracing::SpanProcessor {
 public:
  TeeProcessor(std::unique_ptr<tracing::SpanProcessor> a, std::unique_ptr<tracing::SpanProcessor> b)
      : a_(std::move(a)), b_(std::move(b)) {}

  void onEnd(std::unique_ptr<tracing::SpanData> span) override {
    a_->onEnd(std::make_unique<tracing::SpanData>(*span));
    b_->onEnd(std::move(span));
  }
  bool forceFlush(std::chrono::microseconds timeout) override {
    bool const a = a_->forceFlush(timeout);
    return b_->forceFlush(timeout) && a;
  }
  bool shutdown(std::chrono::microseconds timeout) override {
    bool const a = a_->shutdown(timeout);
    return b_->shutdown(timeout) && a;
  }

 private:
  std::unique_ptr<tracing::SpanProcessor> a_;
  std::unique_ptr<tracing::SpanProcessor> b_;
};

}  // namespace tolva::testing
