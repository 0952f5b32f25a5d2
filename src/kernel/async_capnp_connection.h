#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kj/async.h>

#include "async/hopefully.h"
#include "base/utils/exception_or.h"
#include "base/utils/json_string.h"
#include "connection/stream_value.h"
#include "kernel/capnp_api_deserializer.h"
#include "kernel/subscription_lifetime.h"
#include "protocol/generic_get_response.h"
#include "protocol/lazy_node_event.h"
#include "protocol/set_value_mode.h"
#include "tolva/qx_types.h"

namespace tolva {

using SetOutcome = kernel::CapnpApiDeserializer::SetOutcome;

namespace detail {
// One sent set: its path as the set named it, and how it ended.
struct MaybeSetOutcome {
  std::string path;
  utils::ts::ExceptionOr<SetOutcome> outcome;
};
}  // namespace detail

// The session calls of one kernel connection. Every operation sends at once
// and returns a promise that is always fulfilled: failures travel inside.
// All of it lives on the connection's event-loop thread.
class AsyncCapnpConnection {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  virtual ~AsyncCapnpConnection() = default;

  virtual Hopefully<std::vector<std::string>> listNodes(std::string const& path, std::uint32_t flags) = 0;
  virtual Hopefully<JsonString> listNodesJson(std::string const& path, std::uint32_t flags) = 0;
  // One path, never expanded.
  virtual Hopefully<tolva_capnp::GenericGetResponse> get(std::string const& path) = 0;
  virtual Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(std::string const& path,
                                                                         std::uint32_t flags) = 0;
  virtual Hopefully<tolva_capnp::GenericGetResponse> getNodesRaw(std::string const& path, std::uint32_t flags) = 0;

  virtual Hopefully<void> setStringData(std::string const& path, std::string const& value, SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::int64_t>> setIntegerData(std::string const& path, std::int64_t value,
                                                                SetValueMode mode) = 0;
  virtual Hopefully<std::optional<double>> setDoubleData(std::string const& path, double value, SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::complex<double>>> setComplexData(std::string const& path,
                                                                        std::complex<double> value,
                                                                        SetValueMode mode) = 0;
  virtual Hopefully<void> setBinaryData(std::string const& path, std::vector<std::uint8_t> const& value,
                                        SetValueMode mode) = 0;
  // The caller's memory must stay valid until the promise completes.
  virtual Hopefully<void> setVector(std::string const& path, void const* data, QXVectorElementType_enum type,
                                    std::size_t count, SetValueMode mode) = 0;
  virtual Hopefully<bool> hasTransactionSupport() = 0;
  virtual Hopefully<void> beginTransaction() = 0;
  virtual Hopefully<void> endTransaction() = 0;

  virtual Hopefully<SubscriptionLifetime> subscribe(std::string const& path,
                                                    Sink<tolva_capnp::AnnotatedValue::Reader>& sink) = 0;
  virtual Hopefully<void> unsubscribe(std::vector<std::string> const& paths) = 0;
  // Completes when every set sent so far has been answered.
  virtual kj::Promise<void> waitOutstandingSets() = 0;
  virtual Hopefully<void> disconnectDevice() = 0;
};

}  // namespace tolva
