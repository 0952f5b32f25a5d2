#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/tracing/attributes.h"

namespace tolva::tracing {

class SpanProcessor;

// Identifies a span within its trace. All-zero ids mark "no span".
struct SpanContext {
  std::array<std::uint8_t, 16> traceId{};
  std::array<std::uint8_t, 8> spanId{};

  bool isValid() const;
  std::string traceIdHex() const;
  std::string spanIdHex() const;
};

enum class StatusCode { unset, ok, error };

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  AttributeMap attributes;
};

// Everything recorded about one span; handed to the processor when it ends.
struct SpanData {
  std::string name;
  std::string scopeName;
  std::string scopeVersion;
  SpanContext context;
  SpanContext parent;  // invalid for a root span
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  AttributeMap attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::unset;
  std::string statusDescription;
  std::shared_ptr<Resource const> resource;
};

// One traced operation. A recording span belongs to a tracer provider's
// processor; a default-constructed span records nothing and has an invalid
// context. A span ends at end() or, at the latest, when its last owner lets go.
class Span {
 public:
  Span() = default;
  Span(std::unique_ptr<SpanData> data, std::shared_ptr<SpanProcessor> processor);
  ~Span();

  Span(Span const&) = delete;
  Span& operator=(Span const&) = delete;

  void setAttribute(std::string_view key, AttributeValue value);
  void addEvent(std::string_view name, AttributeMap attributes = {});
  void setStatus(StatusCode code, std::string_view description = {});
  // Ends the span and hands it to the processor; later calls do nothing.
  void end();

  bool isRecording() const;
  SpanContext context() const { return context_; }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<SpanData> data_;
  std::shared_ptr<SpanProcessor> processor_;
  std::chrono::steady_clock::time_point startSteady_;
  SpanContext context_;
};

namespace detail {
struct ActiveEntry;
}  // namespace detail

// Makes a span the active span of the calling thread until the token is
// released, which makes the span attached before it active again. Tokens may be
// released in any order and on any thread: a released span is never active
// again, and spans attached after it stay active until their own release.
class ContextToken {
 public:
  explicit ContextToken(std::shared_ptr<detail::ActiveEntry> entry) : entry_(std::move(entry)) {}
  ~ContextToken();

  ContextToken(ContextToken const&) = delete;
  ContextToken& operator=(ContextToken const&) = delete;

 private:
  std::shared_ptr<detail::ActiveEntry> entry_;
};

std::unique_ptr<ContextToken> attachSpan(std::shared_ptr<Span> span);
// The calling thread's active span, or null.
std::shared_ptr<Span> getActiveSpan();

}  // namespace tolva::tracing
