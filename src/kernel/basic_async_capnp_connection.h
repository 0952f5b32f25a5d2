#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <kj/async.h>
#include <kj/vector.h>

#include "async/destructor_catcher.h"
#include "async/garbage_collector.h"
#include "base/utils/version/sem_ver.h"
#include "kernel/async_capnp_connection.h"
#include "tolva/io/protocol/capnp/session/session_protocol.capnp.h"

namespace tolva {

namespace detail {
// A caller's vector, read when a request is built: the memory stays the caller's.
struct RawVector {
  void const* data;
  QXVectorElementType_enum type;
  std::size_t count;
};
}  // namespace detail

// The session calls of one kernel connection over its Session capability.
// Every call carries the connection's client id, a random version-4 UUID. The
// kernel's schema version picks the calls: from 1.5.0 the kernel resolves path
// expressions itself; below it the client lists the nodes first and uses the
// older calls. Sets are pipelined: each goes out at once, and their outcomes
// wait in two lists (pending sets, the open transaction) until a flush.
class BasicAsyncCapnpConnection final : public AsyncCapnpConnection {
 public:
  BasicAsyncCapnpConnection(tolva_capnp::Session::Client session, SemVer const& serverVersion);
  ~BasicAsyncCapnpConnection() override;

  Hopefully<std::vector<std::string>> listNodes(std::string const& path, std::uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(std::string const& path, std::uint32_t flags) override;
  Hopefully<tolva_capnp::GenericGetResponse> get(std::string const& path) override;
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(std::string const& path,
                                                                 std::uint32_t flags) override;
  Hopefully<tolva_capnp::GenericGetResponse> getNodesRaw(std::string const& path, std::uint32_t flags) override;

  Hopefully<void> setStringData(std::string const& path, std::string const& value, SetValueMode mode) override;
  Hopefully<std::optional<std::int64_t>> setIntegerData(std::string const& path, std::int64_t value,
                                                        SetValueMode mode) override;
  Hopefully<std::optional<double>> setDoubleData(std::string const& path, double value, SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(std::string const& path, std::complex<double> value,
                                                                SetValueMode mode) override;
  Hopefully<void> setBinaryData(std::string const& path, std::vector<std::uint8_t> const& value,
                                SetValueMode mode) override;
  Hopefully<void> setVector(std::string const& path, void const* data, QXVectorElementType_enum type,
                            std::size_t count, SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;

  Hopefully<SubscriptionLifetime> subscribe(std::string const& path,
                                            Sink<tolva_capnp::AnnotatedValue::Reader>& sink) override;
  Hopefully<void> unsubscribe(std::vector<std::string> const& paths) override;
  kj::Promise<void> waitOutstandingSets() override;
  Hopefully<void> disconnectDevice() override;

  boost::uuids::uuid const& clientId() const noexcept { return clientId_; }
  SemVer const& serverVersion() const noexcept { return serverVersion_; }

  // The flush of the pending non-transactional sets.
  Hopefully<void> waitAsyncSets();
  // What a set call hands back, by mode.
  Hopefully<SetOutcome> setResults(SetValueMode mode);
  // The outcome of a set whose expression matched no node.
  utils::ts::ExceptionOr<void> pathNotFound(std::string const& path, SetValueMode mode);

 private:
  using SetList = kj::Vector<kj::Promise<detail::MaybeSetOutcome>>;

  template <class T>
  Hopefully<SetOutcome> set(std::string const& path, SetValueMode mode, T const& value);
  template <class T>
  Hopefully<SetOutcome> setWithClientSideListNodes(std::string const& path, SetValueMode mode, T value);
  template <class T>
  void sendSetDeprecated(std::string const& path, SetValueMode mode, T const& value);
  template <class T>
  kj::Promise<detail::MaybeSetOutcome> doSendSetDeprecatedNoValue(std::string const& path, SetValueMode mode,
                                                                  T const& value);
  template <class T>
  kj::Promise<detail::MaybeSetOutcome> doSendSetDeprecated(std::string const& path, SetValueMode mode,
                                                           T const& value);
  void queue(SetValueMode mode, kj::Promise<detail::MaybeSetOutcome>&& outcome);

  Hopefully<capnp::Response<tolva_capnp::Session::GetValueResults>> doGetNodes(std::string const& path,
                                                                              std::uint32_t flags);
  Hopefully<capnp::Response<tolva_capnp::Session::DeprecatedGetValuesResults>> doDeprecatedGetNodes(
      std::string const& path, std::uint32_t flags);
  capnp::RemotePromise<tolva_capnp::Session::ListNodesResults> sendListNodes(std::string const& path,
                                                                            std::uint32_t flags);
  capnp::Data::Reader clientIdData() const;

  boost::uuids::uuid clientId_;
  utils::DestructorCatcher<tolva_capnp::Session::Client> session_;
  utils::DestructorCatcher<SetList> outstandingSets_;
  utils::DestructorCatcher<SetList> transactionSets_;
  kj_asio::GarbageCollector garbageCollector_;
  SemVer serverVersion_;
  // Cancels the continuations that use this object when it goes first.
  utils::DestructorCatcher<kj::Canceler> canceler_;
};

}  // namespace tolva
