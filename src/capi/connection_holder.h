#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/errors/exception_barrier.h"
#include "discovery/core_default_device_connectivity.h"
#include "nodes/vector/rhv_vector_data.h"
#include "session/api_session.h"
#include "tolva/qxapi.h"

namespace tolva {

// The state behind one C connection handle. A handle is a key into the
// registry of live holders (below), never an address a call reads from, so a
// destroyed handle, or a pointer that never was a handle, is told apart
// before anything behind it is touched.
//
// Any thread may call on a holder, several at once. What it keeps per caller
// is kept per thread: the last error, and the texts handed out as pointers,
// so that no call of one thread changes or frees what another thread's calls
// left. The members made on first use are made once, under the holder's
// lock. The session itself takes its main-session calls one thread at a
// time and its module calls from any thread (see ApiSession); the device
// lookup takes one thread at a time, which the holder sees to.
class ConnectionHolder {
 public:
  static constexpr std::uint32_t magicWord = 0x6d41c7c3;

  ConnectionHolder() = default;
  // Clears the magic word before anything is released.
  ~ConnectionHolder();

  ConnectionHolder(ConnectionHolder const&) = delete;
  ConnectionHolder& operator=(ConnectionHolder const&) = delete;

  bool checkMagic() const noexcept { return magic_ == magicWord; }

  // The session, made unconnected on first use. The calls that hold it keep
  // it alive while closeSession() comes meanwhile.
  std::shared_ptr<ApiSession> session();
  // Lets go of the session; the next call that needs one starts afresh.
  void closeSession() noexcept;
  bool hasSession() const noexcept;

  // Runs `work(lookup)` on the device lookup, made on first use; it lives
  // as long as the holder. The calls on it take turns.
  template <class Work>
  void onDiscovery(Work&& work) {
    std::lock_guard turn(discoveryTurn_);
    std::forward<Work>(work)(discovery());
  }

  // Stores the calling thread's last error on this handle, with what is not
  // well-formed UTF-8 replaced (U+FFFD); a failure to store it is logged and
  // ignored. The empty text (a success) allocates nothing.
  void setLastError(std::string&& text) noexcept;
  void setLastError(std::string const& text) noexcept;
  // The calling thread's last error on this handle; empty before its first
  // call.
  std::string lastError() const;
  // Copies the calling thread's last error with a NUL into `buffer` of `size`
  // bytes; throws ApiLengthException when the text does not fit whole, which a
  // size of 0 never does.
  void getLastError(char* buffer, std::size_t size) const;

  // The number of threads whose state the holder keeps (none for a thread
  // whose last call succeeded and that holds no texts).
  std::size_t keptThreads() const;

  // The demodulator vector record kept under `path`, made empty on first
  // request. One record per path for all threads: the reference stays valid
  // as long as the holder.
  RhvDemodulatorVectorData& rhvDemodVectorData(std::string const& path);

  // Texts handed out by the discovery functions as pointers. Each thread has
  // its own: they stay valid until that thread's next clearStringCache() on
  // this holder, the thread's end or the end of the holder, whatever other
  // threads do meanwhile. Each accessor returns the text cached for its key,
  // reading it with `read` when there is none; when `read` throws, nothing is
  // cached. Entries are kept per device id, so a text read for one device is
  // never handed out for another.
  void clearStringCache() noexcept;
  // The device id that the last find resolved.
  template <class Read>
  std::string const& devicePropertyId(Read&& read) {
    return cachedString(cacheKey('i', {}, {}), std::forward<Read>(read));
  }
  // The JSON document of a device's properties.
  template <class Read>
  std::string const& devicePropertyJson(std::string_view deviceId, Read&& read) {
    return cachedString(cacheKey('j', deviceId, {}), std::forward<Read>(read));
  }
  // One property of a device by name.
  template <class Read>
  std::string const& deviceProperty(std::string_view deviceId, std::string_view name, Read&& read) {
    return cachedString(cacheKey('p', deviceId, name), std::forward<Read>(read));
  }

 private:
  // What the holder keeps for one calling thread; gone once both are empty.
  struct ThreadState {
    std::string lastError;
    // Node-based: a value keeps its address while other entries come and go.
    std::unordered_map<std::string, std::string> strings;
  };
  using Threads = std::unordered_map<std::uint64_t, ThreadState>;

  // A key that no other kind, id and name give: C texts hold no NUL.
  static std::string cacheKey(char kind, std::string_view deviceId, std::string_view name) {
    std::string key(1, kind);
    key.append(deviceId).append(1, '\0').append(name);
    return key;
  }
  template <class Read>
  std::string const& cachedString(std::string key, Read&& read) {
    if (std::string const* const found = findCachedString(key)) return *found;
    // Read without the lock: the lookup may take a discovery window.
    std::string text = std::forward<Read>(read)();
    return cacheString(std::move(key), std::move(text));
  }
  // The calling thread's text under `key`, or null.
  std::string const* findCachedString(std::string const& key) const;
  std::string const& cacheString(std::string&& key, std::string&& text);

  CoreDefaultDeviceConnectivity& discovery();
  // The calling thread's entry, or the end; under mutex_.
  Threads::iterator findCallingThread();
  Threads::const_iterator findCallingThread() const;
  // The calling thread's entry, made when there is none; under mutex_. The
  // entries of threads that have ended go first. Throws std::bad_alloc.
  ThreadState& callingThread();
  // Drops the entry when nothing is left in it; under mutex_.
  void dropIfEmpty(Threads::iterator entry) noexcept;

  std::uint32_t magic_ = magicWord;
  // Guards the members below; the device lookup itself is the turn's.
  mutable std::mutex mutex_;
  std::shared_ptr<ApiSession> session_;
  std::unique_ptr<CoreDefaultDeviceConnectivity> discovery_;
  // Held for each call on the device lookup.
  std::mutex discoveryTurn_;
  std::unordered_map<std::string, RhvDemodulatorVectorData> demodVectorCache_;
  Threads threads_;
};

// The registry of live handles. Each holder gets a handle of its own that is
// never given out again, so a stale copy of a destroyed handle cannot reach a
// holder made later. Lookups share one short lock; the work of a call runs
// after it, on the holder the lookup returned, which stays alive until that
// call ends even when its handle is destroyed meanwhile.

// Registers a new holder and returns its handle; throws std::bad_alloc.
QXConnectionProxy* registerConnectionHolder(std::shared_ptr<ConnectionHolder> holder);
// The holder behind a live handle, or null for a null pointer, a destroyed
// handle or anything else.
std::shared_ptr<ConnectionHolder> toConnectionHolder(QXConnectionProxy* handle) noexcept;
// Ends a handle: later lookups fail. Returns its holder (null when the handle
// was not live), which goes when the caller and any call under way on it
// let go of it.
std::shared_ptr<ConnectionHolder> unregisterConnectionHolder(QXConnectionProxy* handle) noexcept;

// Runs `work` on the handle's T (ApiSession or CoreDefaultDeviceConnectivity)
// inside the system's exception barrier: an invalid handle gives
// QX_ERROR_CONNECTION and records nothing; otherwise the object is made if
// needed, the work runs on the calling thread, and every failure (making the
// object included) becomes its result code. With `keepError` the failure's
// text, or the empty text after a success, becomes the calling thread's last
// error on the handle.
//
// `work` is any callable taking T&; it is not copied, so a call allocates
// nothing here.
template <class T, class Work>
QXResult_enum apiExceptionBarrier(QXConnectionProxy* handle, Work&& work, bool keepError) {
  static_assert(std::is_same_v<T, ApiSession> || std::is_same_v<T, CoreDefaultDeviceConnectivity>);
  std::shared_ptr<ConnectionHolder> const holder = toConnectionHolder(handle);
  if (holder == nullptr) return QX_ERROR_CONNECTION;
  std::string message;
  // Two references: small enough for std::function to hold without allocating.
  QXResult_enum const code = exceptionBarrier(
      [&holder, &work] {
        if constexpr (std::is_same_v<T, ApiSession>) {
          work(*holder->session());
        } else {
          holder->onDiscovery(work);
        }
      },
      &message);
  if (keepError) holder->setLastError(std::move(message));
  return code;
}

}  // namespace tolva
