#include "capi/connection_holder.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/errors/client_exceptions.h"
#include "base/errors/try_and_catch.h"
#include "base/utils/escaping.h"
#include "capi/string_out.h"

namespace tolva {

ConnectionHolder::~ConnectionHolder() {
  // A store into an object whose life ends here may be dropped by the
  // optimiser; this one must happen, and before the members go.
  *static_cast<std::uint32_t volatile*>(&magic_) = 0;
}

ApiSession& ConnectionHolder::session() {
  if (!session_) session_ = std::make_unique<ApiSession>();
  return *session_;
}

void ConnectionHolder::setLastError(std::string&& text) noexcept { setLastError(std::as_const(text)); }

void ConnectionHolder::setLastError(std::string const& text) noexcept {
  try {
    // The texts quote what the caller passed, which need not be UTF-8; what
    // the caller reads back is.
    lastError_ = replaceInvalidUtf8(text);
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ConnectionHolder::setLastError()");
  }
}

void ConnectionHolder::getLastError(char* buffer, std::size_t size) const {
  if (lastError_.size() >= size) BOOST_THROW_EXCEPTION(ApiLengthException());
  stringNCopy(buffer, lastError_.c_str(), size - 1);
  buffer[size - 1] = '\0';
}

RhvDemodulatorVectorData& ConnectionHolder::rhvDemodVectorData(std::string const& path) {
  return demodVectorCache_[path];
}

namespace {

// Handles are numbers spaced like aligned addresses. On 64-bit systems they
// lie where no process maps memory, so a caller that mistakes one for a
// pointer faults at once instead of reading whatever lies there.
constexpr std::uintptr_t firstHandle = sizeof(std::uintptr_t) >= 8 ? std::uintptr_t{0x7e57} << 48 : 0x1000;
constexpr std::uintptr_t handleStep = 16;

class HandleRegistry {
 public:
  QXConnectionProxy* add(std::shared_ptr<ConnectionHolder> holder) {
    std::lock_guard lock(mutex_);
    auto const key = next_;
    live_.emplace(key, std::move(holder));
    next_ += handleStep;
    return reinterpret_cast<QXConnectionProxy*>(key);
  }

  std::shared_ptr<ConnectionHolder> find(QXConnectionProxy* handle) const noexcept {
    std::lock_guard lock(mutex_);
    auto const found = live_.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == live_.end() ? nullptr : found->second;
  }

  std::shared_ptr<ConnectionHolder> remove(QXConnectionProxy* handle) noexcept {
    std::lock_guard lock(mutex_);
    auto const found = live_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == live_.end()) return nullptr;
    auto holder = std::move(found->second);
    live_.erase(found);
    return holder;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<ConnectionHolder>> live_;
  std::uintptr_t next_ = firstHandle;
};

// Never destroyed: a program may end its handles from its own static
// destructors, after those of this library have run.
HandleRegistry& handles() {
  static auto* const registry = new HandleRegistry();
  return *registry;
}

}  // namespace

QXConnectionProxy* registerConnectionHolder(std::shared_ptr<ConnectionHolder> holder) {
  return handles().add(std::move(holder));
}

std::shared_ptr<ConnectionHolder> toConnectionHolder(QXConnectionProxy* handle) noexcept {
  if (handle == nullptr) return nullptr;
  return handles().find(handle);
}

std::shared_ptr<ConnectionHolder> unregisterConnectionHolder(QXConnectionProxy* handle) noexcept {
  if (handle == nullptr) return nullptr;
  return handles().remove(handle);
}

}  // namespace tolva
