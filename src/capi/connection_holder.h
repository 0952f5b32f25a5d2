#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
// The members made on first use, the last error and the caches are not
// guarded: one handle serves one thread at a time.
class ConnectionHolder {
 public:
  static constexpr std::uint32_t magicWord = 0x6d41c7c3;

  ConnectionHolder() = default;
  // Clears the magic word before anything is released.
  ~ConnectionHolder();

  ConnectionHolder(ConnectionHolder const&) = delete;
  ConnectionHolder& operator=(ConnectionHolder const&) = delete;

  bool checkMagic() const noexcept { return magic_ == magicWord; }

  // The session, made unconnected on first use.
  ApiSession& session();
  // Destroys the session; the next call that needs one starts afresh.
  void closeSession() noexcept { session_.reset(); }
  bool hasSession() const noexcept { return session_ != nullptr; }

  // Stores the text with what is not well-formed UTF-8 replaced (U+FFFD); a
  // failure to store it is logged and ignored.
  void setLastError(std::string&& text) noexcept;
  void setLastError(std::string const& text) noexcept;
  std::string const& lastError() const noexcept { return lastError_; }
  // Copies the last error with a NUL into `buffer` of `size` bytes; throws
  // ApiLengthException when the text does not fit whole, which a size of 0
  // never does.
  void getLastError(char* buffer, std::size_t size) const;

  // The demodulator vector record kept under `path`, made empty on first
  // request.
  RhvDemodulatorVectorData& rhvDemodVectorData(std::string const& path);

  // The device lookup, made on first use; it lives as long as the holder.
  CoreDefaultDeviceConnectivity& discovery() {
    if (!discovery_) discovery_ = std::make_unique<CoreDefaultDeviceConnectivity>();
    return *discovery_;
  }

  // Texts handed out by the discovery functions as pointers, valid until the
  // next clearStringCache() or the end of the holder. Each accessor returns
  // the text cached for its key, reading it with `read` when there is none;
  // when `read` throws, nothing is cached. Entries are kept per device id, so
  // a text read for one device is never handed out for another.
  void clearStringCache() noexcept { stringCache_.clear(); }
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
  // A key that no other kind, id and name give: C texts hold no NUL.
  static std::string cacheKey(char kind, std::string_view deviceId, std::string_view name) {
    std::string key(1, kind);
    key.append(deviceId).append(1, '\0').append(name);
    return key;
  }
  template <class Read>
  std::string const& cachedString(std::string key, Read&& read) {
    if (auto const found = stringCache_.find(key); found != stringCache_.end()) return found->second;
    std::string text = std::forward<Read>(read)();
    return stringCache_.insert_or_assign(std::move(key), std::move(text)).first->second;
  }

  std::uint32_t magic_ = magicWord;
  std::unique_ptr<ApiSession> session_;
  std::unique_ptr<CoreDefaultDeviceConnectivity> discovery_;
  std::string lastError_;
  std::unordered_map<std::string, RhvDemodulatorVectorData> demodVectorCache_;
  // Node-based: a value keeps its address while other entries come and go.
  std::unordered_map<std::string, std::string> stringCache_;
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

// The object of type T that a holder serves to the barrier, made on first use.
template <class T>
T& getInstance(ConnectionHolder& holder);

template <>
inline ApiSession& getInstance<ApiSession>(ConnectionHolder& holder) {
  return holder.session();
}

template <>
inline CoreDefaultDeviceConnectivity& getInstance<CoreDefaultDeviceConnectivity>(ConnectionHolder& holder) {
  return holder.discovery();
}

// Runs `work` on the handle's T inside the system's exception barrier:
// an invalid handle gives QX_ERROR_CONNECTION and records nothing; otherwise
// the object is made if needed, the work runs on the calling thread, and every
// failure (making the object included) becomes its result code. With
// `keepError` the failure's text, or the empty text after a success, becomes
// the handle's last error.
//
// `work` is any callable taking T&; it is not copied, so a call allocates
// nothing here.
template <class T, class Work>
QXResult_enum apiExceptionBarrier(QXConnectionProxy* handle, Work&& work, bool keepError) {
  std::shared_ptr<ConnectionHolder> const holder = toConnectionHolder(handle);
  if (holder == nullptr) return QX_ERROR_CONNECTION;
  std::string message;
  // Two references: small enough for std::function to hold without allocating.
  QXResult_enum const code = exceptionBarrier([&holder, &work] { work(getInstance<T>(*holder)); }, &message);
  if (keepError) holder->setLastError(std::move(message));
  return code;
}

}  // namespace tolva
