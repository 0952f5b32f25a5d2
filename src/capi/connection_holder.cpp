#include "capi/connection_holder.h"

#include <cstring>
#include <exception>

#include "base/errors/client_exceptions.h"
#include "base/errors/try_and_catch.h"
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

void ConnectionHolder::setLastError(std::string&& text) noexcept { lastError_ = std::move(text); }

void ConnectionHolder::setLastError(std::string const& text) noexcept {
  try {
    lastError_ = text;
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

ConnectionHolder* toConnectionHolder(QXConnectionProxy* handle) noexcept {
  if (handle == nullptr) return nullptr;
  std::uint32_t word;
  std::memcpy(&word, handle, sizeof word);
  if (word != ConnectionHolder::magicWord) return nullptr;
  return reinterpret_cast<ConnectionHolder*>(handle);
}

}  // namespace tolva
