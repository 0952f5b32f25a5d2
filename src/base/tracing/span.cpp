#include "base/tracing/span.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "base/tracing/span_processor.h"

namespace tolva::tracing {
namespace detail {

// One attached span on its thread's stack. Only the owning thread touches the
// stack; a token released elsewhere only marks its entry.
struct ActiveEntry {
  explicit ActiveEntry(std::shared_ptr<Span> s) : span(std::move(s)) {}

  std::shared_ptr<Span> const span;
  std::atomic<bool> released{false};
};

}  // namespace detail

namespace {

thread_local std::vector<std::shared_ptr<detail::ActiveEntry>> activeSpans;

// Drops the released entries from the top, so that the top is the active span.
void dropReleased() {
  while (!activeSpans.empty() && activeSpans.back()->released.load(std::memory_order_acquire)) {
    activeSpans.pop_back();
  }
}

template <std::size_t N>
std::string toHex(std::array<std::uint8_t, N> const& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * N);
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xf];
  }
  return text;
}

}  // namespace

bool SpanContext::isValid() const {
  auto const nonZero = [](std::uint8_t b) { return b != 0; };
  return std::any_of(traceId.begin(), traceId.end(), nonZero) && std::any_of(spanId.begin(), spanId.end(), nonZero);
}

std::string SpanContext::traceIdHex() const { return toHex(traceId); }

std::string SpanContext::spanIdHex() const { return toHex(spanId); }

Span::Span(std::unique_ptr<SpanData> data, std::shared_ptr<SpanProcessor> processor)
    : data_(std::move(data)),
      processor_(std::move(processor)),
      startSteady_(std::chrono::steady_clock::now()),
      context_(data_ ? data_->context : SpanContext{}) {}

Span::~Span() { end(); }

void Span::setAttribute(std::string_view key, AttributeValue value) {
  std::lock_guard lock(mutex_);
  if (data_) {
    data_->attributes.insert_or_assign(std::string(key), std::move(value));
  }
}

void Span::addEvent(std::string_view name, AttributeMap attributes) {
  std::lock_guard lock(mutex_);
  if (data_) {
    data_->events.push_back({std::string(name), std::chrono::system_clock::now(), std::move(attributes)});
  }
}

void Span::setStatus(StatusCode code, std::string_view description) {
  std::lock_guard lock(mutex_);
  if (data_) {
    data_->status = code;
    data_->statusDescription = code == StatusCode::error ? std::string(description) : std::string();
  }
}

void Span::end() {
  std::unique_ptr<SpanData> finished;
  std::shared_ptr<SpanProcessor> processor;
  {
    std::lock_guard lock(mutex_);
    if (!data_) {
      return;
    }
    data_->duration = std::chrono::steady_clock::now() - startSteady_;
    finished = std::move(data_);
    processor = std::move(processor_);
  }
  if (processor) {
    processor->onEnd(std::move(finished));
  }
}

bool Span::isRecording() const {
  std::lock_guard lock(mutex_);
  return data_ != nullptr;
}

ContextToken::~ContextToken() {
  entry_->released.store(true, std::memory_order_release);
  // On the attaching thread the entry leaves the stack at once (with any
  // released entries above it); elsewhere at the owner's next look.
  dropReleased();
}

std::unique_ptr<ContextToken> attachSpan(std::shared_ptr<Span> span) {
  dropReleased();
  auto entry = std::make_shared<detail::ActiveEntry>(std::move(span));
  activeSpans.push_back(entry);
  return std::make_unique<ContextToken>(std::move(entry));
}

std::shared_ptr<Span> getActiveSpan() {
  dropReleased();
  // Entries released out of order may lie below the top: they are skipped.
  for (auto it = activeSpans.rbegin(); it != activeSpans.rend(); ++it) {
    if (!(*it)->released.load(std::memory_order_acquire)) {
      return (*it)->span;
    }
  }
  return nullptr;
}

}  // namespace tolva::tracing
