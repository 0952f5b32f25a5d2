#pragma once

#include <cstdint>
#include <memory>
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

// The state behind one C connection handle. The handle given to the caller
// is the holder's own address, and the first four bytes there are the magic
// word while the holder lives: that is how a call tells a handle from any
// other pointer before it touches anything behind it.
//
// The members made on first use, the last error and the caches are not
// guarded: one handle serves one thread at a time.
class ConnectionHolder {
 public:
  static constexpr std::uint32_t magicWord = 0x6d41c7c3;

  ConnectionHolder() = default;
  // Clears the magic word before anything is released, so that a call still
  // under way on another thread, or a stale copy of the handle, finds no
  // handle there.
  ~ConnectionHolder();

  ConnectionHolder(ConnectionHolder const&) = delete;
  ConnectionHolder& operator=(ConnectionHolder const&) = delete;

  bool checkMagic() const noexcept { return magic_ == magicWord; }

  // The session, made unconnected on first use.
  ApiSession& session();
  // Destroys the session; the next call that needs one starts afresh.
  void closeSession() noexcept { session_.reset(); }
  bool hasSession() const noexcept { return session_ != nullptr; }

  // Takes the text over; a failure to store it is logged and ignored.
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

  // First: toConnectionHolder() reads it through the handle.
  std::uint32_t magic_ = magicWord;
  std::unique_ptr<ApiSession> session_;
  std::unique_ptr<CoreDefaultDeviceConnectivity> discovery_;
  std::string lastError_;
  std::unordered_map<std::string, RhvDemodulatorVectorData> demodVectorCache_;
  // Node-based: a value keeps its address while other entries come and go.
  std::unordered_map<std::string, std::string> stringCache_;
};

static_assert(std::is_standard_layout_v<ConnectionHolder>, "the magic word must stay at the handle's address");

// The holder behind a handle, or null when the pointer is null or does not
// point at a live holder's magic word.
ConnectionHolder* toConnectionHolder(QXConnectionProxy* handle) noexcept;

inline QXConnectionProxy* toHandle(ConnectionHolder* holder) noexcept {
  return reinterpret_cast<QXConnectionProxy*>(holder);
}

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
  ConnectionHolder* const holder = toConnectionHolder(handle);
  if (holder == nullptr) return QX_ERROR_CONNECTION;
  std::string message;
  // Two references: small enough for std::function to hold without allocating.
  QXResult_enum const code = exceptionBarrier([holder, &work] { work(getInstance<T>(*holder)); }, &message);
  if (keepError) holder->setLastError(std::move(message));
  return code;
}

}  // namespace tolva
