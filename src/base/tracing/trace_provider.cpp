#include "base/tracing/trace_provider.h"

#include <utility>

#include "base/errors/try_and_catch.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/version/meridan_version.h"

namespace tolva::tracing {

AttributeMap const& getDefaultMeridanResource() {
  static AttributeMap const& attributes = neverDestroyed<AttributeMap const>(AttributeMap{
      {"service.name", std::string("meridan")},
      {"service.namespace", std::string("tolva")},
      {"service.version", std::string(MeridanVersion::versionString)},
      {"service.commitHash", std::string(MeridanVersion::commitHash)},
  });
  return attributes;
}

TraceProvider& TraceProvider::getInstance() {
  // Never destroyed, as neverDestroyed() makes its objects (the constructor is
  // private): its processor's thread would be stopped after the log it writes
  // to is gone. Whoever configures it shuts it down before the exit (the
  // Python face does so at the interpreter's exit).
  static TraceProvider& instance = *new TraceProvider();
  return instance;
}

std::shared_ptr<TracerProvider> TraceProvider::configure(std::unique_ptr<SpanProcessor> processor,
                                                         AttributeMap const& attributes) {
  auto replaced =
      std::exchange(provider_, std::make_shared<TracerProvider>(std::move(processor), Resource::create(attributes)));
  enabled_ = true;
  return replaced;
}

bool TraceProvider::forceFlush() {
  if (provider_) {
    return provider_->forceFlush(std::chrono::microseconds::max());
  }
  return true;
}

void TraceProvider::shutdown() {
  if (enabled_ && provider_) {
    provider_->shutdown();
  }
}

ScopedSpan::ScopedSpan(std::string_view scopeName, std::string_view spanName,
                       std::initializer_list<std::pair<std::string_view, AttributeValue>> attributes) {
  if (!TraceProvider::getInstance().isEnabled()) {
    return;
  }
  AttributeMap map;
  for (auto const& [key, value] : attributes) {
    map.insert_or_assign(std::string(key), value);
  }
  open(scopeName, spanName, std::move(map));
}

void ScopedSpan::open(std::string_view scopeName, std::string_view spanName, AttributeMap attributes) {
  auto const provider = TraceProvider::getInstance().getProvider();
  if (!provider) {
    // Switched on without ever being configured: there is nowhere to send spans.
    return;
  }
  span_ = provider->getTracer(scopeName)->startSpan(spanName, std::move(attributes));
  token_ = attachSpan(span_);
}

void ScopedSpan::close() noexcept {
  try {
    token_.reset();
    // The traced call is over, whether it returned or threw; its status stays as it was.
    span_->end();
    span_.reset();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ScopedSpan dtor");
  }
}

}  // namespace tolva::tracing
