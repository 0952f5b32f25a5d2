#include "capi/connection_holder.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/errors/client_exceptions.h"
#include "base/errors/try_and_catch.h"
#include "base/utils/escaping.h"
#include "base/utils/never_destroyed.h"
#include "capi/string_out.h"

namespace tolva {
namespace {

// The calling thread's number: given out once in the process, unlike a
// thread's id, which a later thread may get again.
std::uint64_t callingThreadNumber() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t number = 0;
  if (number == 0) number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// The numbers of the threads that have state in holders and have not ended:
// a holder drops the entries of the others.
struct LiveThreads {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> numbers;
};

// Never destroyed: threads end while the globals go.
LiveThreads& liveThreads() {
  static auto* const live = new LiveThreads();
  return *live;
}

void countAsLive(std::uint64_t number) {
  auto& live = liveThreads();
  std::lock_guard lock(live.mutex);
  live.numbers.insert(number);
}

// Set when the calling thread's thread-local objects have gone.
thread_local bool threadLocalsGone = false;

// Lives from a thread's first state in a holder to the thread's end.
struct ThreadEnd {
  ThreadEnd() { countAsLive(callingThreadNumber()); }
  ThreadEnd(ThreadEnd const&) = delete;
  ThreadEnd& operator=(ThreadEnd const&) = delete;
  ~ThreadEnd() {
    threadLocalsGone = true;
    auto& live = liveThreads();
    std::lock_guard lock(live.mutex);
    live.numbers.erase(callingThreadNumber());
  }
};

// Counts the calling thread as live until it ends; throws std::bad_alloc.
void keepUntilThreadEnd() {
  if (threadLocalsGone) {
    // A call from the thread's own exit functions (the main thread's, after
    // exit() began): no end is marked any more, so it stays live.
    countAsLive(callingThreadNumber());
    return;
  }
  TOLVA_PER_THREAD_BEGIN
  thread_local ThreadEnd end;
  TOLVA_PER_THREAD_END
  static_cast<void>(end);
}

}  // namespace

ConnectionHolder::~ConnectionHolder() {
  // A store into an object whose life ends here may be dropped by the
  // optimiser; this one must happen, and before the members go.
  *static_cast<std::uint32_t volatile*>(&magic_) = 0;
}

std::shared_ptr<ApiSession> ConnectionHolder::session() {
  std::lock_guard lock(mutex_);
  if (!session_) session_ = std::make_shared<ApiSession>();
  return session_;
}

void ConnectionHolder::closeSession() noexcept {
  std::shared_ptr<ApiSession> closed;
  {
    std::lock_guard lock(mutex_);
    closed = std::move(session_);
  }
  // Destroyed here, outside the lock, unless a call still holds it.
}

bool ConnectionHolder::hasSession() const noexcept {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

CoreDefaultDeviceConnectivity& ConnectionHolder::discovery() {
  std::lock_guard lock(mutex_);
  if (!discovery_) discovery_ = std::make_unique<CoreDefaultDeviceConnectivity>();
  return *discovery_;
}

void ConnectionHolder::setLastError(std::string&& text) noexcept { setLastError(std::as_const(text)); }

void ConnectionHolder::setLastError(std::string const& text) noexcept {
  try {
    // The texts quote what the caller passed, which need not be UTF-8; what
    // the caller reads back is.
    std::string stored = replaceInvalidUtf8(text);
    std::lock_guard lock(mutex_);
    if (stored.empty()) {
      // A success: nothing to make when the thread has no entry.
      if (auto const entry = findCallingThread(); entry != threads_.end()) {
        entry->second.lastError.clear();
        dropIfEmpty(entry);
      }
      return;
    }
    callingThread().lastError = std::move(stored);
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ConnectionHolder::setLastError()");
  }
}

std::string ConnectionHolder::lastError() const {
  std::lock_guard lock(mutex_);
  auto const entry = findCallingThread();
  return entry == threads_.end() ? std::string() : entry->second.lastError;
}

void ConnectionHolder::getLastError(char* buffer, std::size_t size) const {
  std::lock_guard lock(mutex_);
  auto const entry = findCallingThread();
  char const* const text = entry == threads_.end() ? "" : entry->second.lastError.c_str();
  std::size_t const length = entry == threads_.end() ? 0 : entry->second.lastError.size();
  if (length >= size) BOOST_THROW_EXCEPTION(ApiLengthException());
  stringNCopy(buffer, text, size - 1);
  buffer[size - 1] = '\0';
}

std::size_t ConnectionHolder::keptThreads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

RhvDemodulatorVectorData& ConnectionHolder::rhvDemodVectorData(std::string const& path) {
  std::lock_guard lock(mutex_);
  return demodVectorCache_[path];
}

void ConnectionHolder::clearStringCache() noexcept {
  std::lock_guard lock(mutex_);
  if (auto const entry = findCallingThread(); entry != threads_.end()) {
    entry->second.strings.clear();
    dropIfEmpty(entry);
  }
}

std::string const* ConnectionHolder::findCachedString(std::string const& key) const {
  std::lock_guard lock(mutex_);
  auto const entry = findCallingThread();
  if (entry == threads_.end()) return nullptr;
  auto const found = entry->second.strings.find(key);
  return found == entry->second.strings.end() ? nullptr : &found->second;
}

std::string const& ConnectionHolder::cacheString(std::string&& key, std::string&& text) {
  std::lock_guard lock(mutex_);
  return callingThread().strings.insert_or_assign(std::move(key), std::move(text)).first->second;
}

ConnectionHolder::Threads::iterator ConnectionHolder::findCallingThread() {
  return threads_.find(callingThreadNumber());
}

ConnectionHolder::Threads::const_iterator ConnectionHolder::findCallingThread() const {
  return threads_.find(callingThreadNumber());
}

ConnectionHolder::ThreadState& ConnectionHolder::callingThread() {
  std::uint64_t const self = callingThreadNumber();
  if (auto const entry = threads_.find(self); entry != threads_.end()) return entry->second;
  keepUntilThreadEnd();
  {
    auto& live = liveThreads();
    std::lock_guard lock(live.mutex);
    std::erase_if(threads_, [&live](auto const& entry) { return !live.numbers.contains(entry.first); });
  }
  return threads_[self];
}

void ConnectionHolder::dropIfEmpty(Threads::iterator entry) noexcept {
  if (entry->second.lastError.empty() && entry->second.strings.empty()) threads_.erase(entry);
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
