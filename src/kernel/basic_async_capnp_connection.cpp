#include "kernel/basic_async_capnp_connection.h"

#include <cmath>
#include <limits>
#include <random>

#include "async/join.h"
#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "kernel/capnp_api_serializer.h"
#include "kernel/set_outcomes.h"
#include "kernel/subscription_server.h"

namespace tolva {

using Deserializer = kernel::CapnpApiDeserializer;
using tolva_capnp::Session;

namespace {

SemVer const minVersionForServerSidePathResolving(1, 5, 0);
SemVer const minVersionForSetValueAck(1, 2, 0);

constexpr std::uint32_t listAbsolute = 0x2;
constexpr std::uint32_t listLeavesOnly = 0x4;
constexpr std::uint32_t listSettingsOnly = 0x8;

boost::uuids::uuid randomClientId() {
  boost::uuids::uuid id{};
  std::random_device source;  // the operating system's random source
  for (std::size_t i = 0; i < 16; i += 4) {
    auto const word = source();
    for (std::size_t k = 0; k < 4; ++k) {
      id.data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
  return id;
}

// A failed call, as the caller sees it: a connection failure with the
// transport's description.
template <class T>
utils::ts::ExceptionOr<T> returnError(kj::Exception&& exception) {
  auto const description = exception.getDescription();
  return utils::ts::ExceptionOr<T>(
      std::make_exception_ptr(ApiConnectionException(std::string(description.cStr(), description.size()))));
}

template <class T>
kj::Promise<utils::ts::ExceptionOr<T>> catchCallFailure(kj::Promise<utils::ts::ExceptionOr<T>>&& promise) {
  return promise.catch_([](kj::Exception&& e) { return returnError<T>(kj::mv(e)); });
}

// Runs a reply's conversion. A tolva::Exception becomes the record's failure;
// so does any other exception when `all` is set, else it escapes into the
// call's failure handling.
template <bool all, class F>
auto convert(F&& f) -> utils::ts::ExceptionOr<decltype(f())> {
  using Record = utils::ts::ExceptionOr<decltype(f())>;
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return utils::ts::ok();
    } else {
      return Record(f());
    }
  } catch (Exception const&) {
    return Record(std::current_exception());
  } catch (...) {
    if constexpr (!all) {
      throw;
    }
    return Record(std::current_exception());
  }
}

template <class F>
auto convertAll(F&& f) {
  return convert<true>(std::forward<F>(f));
}

template <class F>
auto convertOwn(F&& f) {
  return convert<false>(std::forward<F>(f));
}

void checkMode(SetValueMode mode) {
  auto const value = static_cast<std::int32_t>(mode);
  if (value < 0 || value > 3) {
    BOOST_THROW_EXCEPTION(Exception("Unknown SetValueMode"));
  }
}

tolva_capnp::ReturnFromSetWhen completeWhen(SetValueMode mode) {
  tolva_capnp::ReturnFromSetWhen when{};
  CapnpTrait<SetValueMode, tolva_capnp::ReturnFromSetWhen>::toCapnp(mode, when);
  return when;
}

void writeValue(tolva_capnp::Value::Builder out, std::string const& value) { CapnpApiSerializer::toCapnp(out, value); }
void writeValue(tolva_capnp::Value::Builder out, long value) { CapnpApiSerializer::toCapnp(out, value); }
void writeValue(tolva_capnp::Value::Builder out, double value) { CapnpApiSerializer::toCapnp(out, value); }
void writeValue(tolva_capnp::Value::Builder out, std::complex<double> const& value) {
  CapnpApiSerializer::toCapnp(out, value);
}
void writeValue(tolva_capnp::Value::Builder out, std::vector<std::uint8_t> const& value) {
  CapnpApiSerializer::toCapnp(out, value);
}
void writeValue(tolva_capnp::Value::Builder out, detail::RawVector const& value) {
  CapnpApiSerializer::toCapnp(out, value.data, value.type, value.count);
}

kj::Promise<detail::MaybeSetOutcome> imprintPath(std::string path,
                                                 kj::Promise<utils::ts::ExceptionOr<SetOutcome>>&& outcome) {
  return outcome.then([path = std::move(path)](utils::ts::ExceptionOr<SetOutcome>&& result) mutable {
    return detail::MaybeSetOutcome{std::move(path), std::move(result)};
  });
}

}  // namespace

BasicAsyncCapnpConnection::BasicAsyncCapnpConnection(Session::Client session, SemVer const& serverVersion)
    : clientId_(randomClientId()), session_(kj::mv(session)), serverVersion_(serverVersion) {}

BasicAsyncCapnpConnection::~BasicAsyncCapnpConnection() = default;

capnp::Data::Reader BasicAsyncCapnpConnection::clientIdData() const {
  return CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(clientId_);
}

// Listing and reading.

capnp::RemotePromise<Session::ListNodesResults> BasicAsyncCapnpConnection::sendListNodes(std::string const& path,
                                                                                         std::uint32_t flags) {
  auto request = session_->listNodesRequest();
  request.setPathExpression(path);
  request.setFlags(flags | listAbsolute | listLeavesOnly);
  request.setClient(clientIdData());
  return request.send();
}

kj_asio::Hopefully<std::vector<std::string>> BasicAsyncCapnpConnection::listNodes(std::string const& path,
                                                                                  std::uint32_t flags) {
  auto request = session_->listNodesRequest();
  request.setPathExpression(path);
  request.setFlags(flags);
  request.setClient(clientIdData());
  return catchCallFailure(request.send().then([](capnp::Response<Session::ListNodesResults>&& reply) {
    return convertOwn([&] { return Deserializer::parseResponse(std::move(reply)); });
  }));
}

kj_asio::Hopefully<JsonString> BasicAsyncCapnpConnection::listNodesJson(std::string const& path, std::uint32_t flags) {
  auto request = session_->listNodesJsonRequest();
  request.setPathExpression(path);
  request.setFlags(flags);
  request.setClient(clientIdData());
  return catchCallFailure(request.send().then([](capnp::Response<Session::ListNodesJsonResults>&& reply) {
    return convertOwn([&] { return Deserializer::parseResponse(std::move(reply)); });
  }));
}

kj_asio::Hopefully<tolva_capnp::GenericGetResponse> BasicAsyncCapnpConnection::get(std::string const& path) {
  if (serverVersion_ < minVersionForServerSidePathResolving) {
    auto request = session_->deprecatedGetValuesRequest();
    request.initPaths(1).set(0, path);
    request.setClient(clientIdData());
    return catchCallFailure(request.send().then([](capnp::Response<Session::DeprecatedGetValuesResults>&& reply) {
      return convertAll([&] { return Deserializer::parseResponse(std::move(reply)); });
    }));
  }
  auto request = session_->getValueRequest();
  request.setPathExpression(path);
  request.setLookupMode(tolva_capnp::LookupMode::DIRECT_LOOKUP);
  request.setFlags(0);
  request.setClient(clientIdData());
  return catchCallFailure(request.send().then([](capnp::Response<Session::GetValueResults>&& reply) {
    return convertAll([&] { return Deserializer::parseResponse(std::move(reply)); });
  }));
}

kj_asio::Hopefully<capnp::Response<Session::GetValueResults>> BasicAsyncCapnpConnection::doGetNodes(
    std::string const& path, std::uint32_t flags) {
  auto request = session_->getValueRequest();
  request.setPathExpression(path);
  request.setLookupMode(tolva_capnp::LookupMode::WITH_EXPANSION);
  request.setFlags(flags);
  request.setClient(clientIdData());
  using Record = utils::ts::ExceptionOr<capnp::Response<Session::GetValueResults>>;
  return catchCallFailure(
      request.send().then([](capnp::Response<Session::GetValueResults>&& reply) { return Record(std::move(reply)); }));
}

kj_asio::Hopefully<capnp::Response<Session::DeprecatedGetValuesResults>>
BasicAsyncCapnpConnection::doDeprecatedGetNodes(std::string const& path, std::uint32_t flags) {
  // The second call needs only the capability and the id, never this object.
  auto session = *session_;
  auto const id = clientId_;
  using Reply = capnp::Response<Session::DeprecatedGetValuesResults>;
  kj::Promise<Reply> reply = sendListNodes(path, flags).then(
      [session = kj::mv(session), id](capnp::Response<Session::ListNodesResults>&& listing) mutable {
        auto request = session.deprecatedGetValuesRequest();
        if (listing.hasPaths()) {
          request.setPaths(listing.getPaths());
        } else {
          request.initPaths(0);
        }
        request.setClient(CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(id));
        return kj::Promise<Reply>(request.send());
      });
  return catchCallFailure(reply.then([](Reply&& r) { return utils::ts::ExceptionOr<Reply>(std::move(r)); }));
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BasicAsyncCapnpConnection::getNodes(
    std::string const& path, std::uint32_t flags) {
  auto& collector = garbageCollector_;
  if (serverVersion_ < minVersionForServerSidePathResolving) {
    return canceler_->wrap(doDeprecatedGetNodes(path, flags).then(
        [&collector](capnp::Response<Session::DeprecatedGetValuesResults>&& reply) {
          return Deserializer::lazilyParseResponse(std::move(reply), collector);
        }).promise())
        .catch_([](kj::Exception&& e) { return returnError<std::vector<std::unique_ptr<LazyNodeEvent>>>(kj::mv(e)); });
  }
  return canceler_->wrap(doGetNodes(path, flags).then([&collector](capnp::Response<Session::GetValueResults>&& reply) {
    return Deserializer::lazilyParseResponse(std::move(reply), collector);
  }).promise())
      .catch_([](kj::Exception&& e) { return returnError<std::vector<std::unique_ptr<LazyNodeEvent>>>(kj::mv(e)); });
}

kj_asio::Hopefully<tolva_capnp::GenericGetResponse> BasicAsyncCapnpConnection::getNodesRaw(std::string const& path,
                                                                                           std::uint32_t flags) {
  if (serverVersion_ < minVersionForServerSidePathResolving) {
    return doDeprecatedGetNodes(path, flags).then([](capnp::Response<Session::DeprecatedGetValuesResults>&& reply) {
      return Deserializer::parseResponse(std::move(reply));
    });
  }
  return doGetNodes(path, flags).then([](capnp::Response<Session::GetValueResults>&& reply) {
    return Deserializer::parseResponse(std::move(reply));
  });
}

// Setting.

void BasicAsyncCapnpConnection::queue(SetValueMode mode, kj::Promise<detail::MaybeSetOutcome>&& outcome) {
  if (mode == SetValueMode::transactional) {
    transactionSets_->add(kj::mv(outcome));
  } else {
    outstandingSets_->add(kj::mv(outcome));
  }
}

template <class T>
kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::set(std::string const& path, SetValueMode mode,
                                                              T const& value) {
  // Refused before anything is sent: a set that went out must not be reported
  // as failed.
  checkMode(mode);
  if (serverVersion_ < minVersionForServerSidePathResolving) {
    return setWithClientSideListNodes(path, mode, value);
  }
  auto request = session_->setValueRequest();
  request.setPathExpression(path);
  writeValue(request.initValue(), value);
  request.setLookupMode(tolva_capnp::LookupMode::WITH_EXPANSION);
  request.setCompleteWhen(completeWhen(mode));
  request.setClient(clientIdData());
  kj::Promise<utils::ts::ExceptionOr<SetOutcome>> outcome =
      request.send().then([path](capnp::Response<Session::SetValueResults>&& reply) {
        try {
          return utils::ts::ExceptionOr<SetOutcome>(Deserializer::parseResponse(std::move(reply)));
        } catch (ApiNotFoundException const&) {
          return utils::ts::ExceptionOr<SetOutcome>(std::make_exception_ptr(ApiNotFoundException(path)));
        } catch (Exception const&) {
          return utils::ts::ExceptionOr<SetOutcome>(std::current_exception());
        }
      });
  queue(mode, imprintPath(path, catchCallFailure(kj::mv(outcome))));
  return setResults(mode);
}

kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::setResults(SetValueMode mode) {
  switch (mode) {
    case SetValueMode::plain:
    case SetValueMode::sync: {
      auto pending = outstandingSets_->releaseAsArray();
      // A set whose request failed in transport breaks its promise; the
      // caller still gets a result.
      return catchCallFailure(kj::joinPromises(kj::mv(pending)).then([](kj::Array<detail::MaybeSetOutcome>&& outcomes) {
        return lastSetOutcome(kj::mv(outcomes));
      }));
    }
    case SetValueMode::async:
    case SetValueMode::transactional:
      return kj::Promise<utils::ts::ExceptionOr<SetOutcome>>(utils::ts::ExceptionOr<SetOutcome>(SetOutcome()));
  }
  BOOST_THROW_EXCEPTION(Exception("Unknown SetValueMode"));
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::waitAsyncSets() {
  auto pending = outstandingSets_->releaseAsArray();
  return kj::joinPromises(kj::mv(pending)).then([](kj::Array<detail::MaybeSetOutcome>&& outcomes) {
    return asyncSetsOutcome(kj::mv(outcomes));
  });
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::endTransaction() {
  auto pending = transactionSets_->releaseAsArray();
  return catchCallFailure(kj::joinPromises(kj::mv(pending)).then([](kj::Array<detail::MaybeSetOutcome>&& outcomes) {
    return examineTransactionOutcome(kj::mv(outcomes));
  }));
}

kj::Promise<void> BasicAsyncCapnpConnection::waitOutstandingSets() {
  auto promises = kj::heapArrayBuilder<kj::Promise<void>>(2);
  promises.add(waitAsyncSets().promise().ignoreResult());
  promises.add(endTransaction().promise().ignoreResult());
  return kj::joinPromises(promises.finish());
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::beginTransaction() {
  if (!transactionSets_->empty()) {
    TOLVA_LOG(error) << "Previous transaction wasn't finalized!";
  }
  return utils::ts::ok();
}

kj_asio::Hopefully<bool> BasicAsyncCapnpConnection::hasTransactionSupport() {
  return kj::Promise<utils::ts::ExceptionOr<bool>>(utils::ts::ExceptionOr<bool>(true));
}

utils::ts::ExceptionOr<void> BasicAsyncCapnpConnection::pathNotFound(std::string const& path, SetValueMode mode) {
  TOLVA_LOG(error) << "Path '" << path << "' not found.";
  ApiNotFoundException notFound(path);
  switch (mode) {
    case SetValueMode::plain:
    case SetValueMode::sync:
      return utils::ts::wrapException(notFound);
    case SetValueMode::async:
      return utils::ts::ok();
    case SetValueMode::transactional:
      transactionSets_->add(kj::Promise<detail::MaybeSetOutcome>(
          detail::MaybeSetOutcome{path, utils::ts::ExceptionOr<SetOutcome>(std::make_exception_ptr(notFound))}));
      return utils::ts::ok();
  }
  BOOST_THROW_EXCEPTION(Exception("Unknown SetValueMode"));
}

template <class T>
kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::setWithClientSideListNodes(std::string const& path,
                                                                                     SetValueMode mode, T value) {
  auto listing = sendListNodes(path, listSettingsOnly)
                     .then([this, path, mode, value = std::move(value)](
                               capnp::Response<Session::ListNodesResults>&& reply) -> utils::ts::ExceptionOr<void> {
                       if (!reply.hasPaths() || reply.getPaths().size() == 0) {
                         return pathNotFound(path, mode);
                       }
                       for (auto const listed : reply.getPaths()) {
                         sendSetDeprecated(std::string(listed.cStr()), mode, value);
                       }
                       return utils::ts::ok();
                     });
  kj_asio::Hopefully<void> listed(catchCallFailure(canceler_->wrap(kj::mv(listing))));
  kj::Promise<utils::ts::ExceptionOr<SetOutcome>> result =
      std::move(listed).then([this, mode]() { return setResults(mode); }).promise();
  return catchCallFailure(canceler_->wrap(kj::mv(result)));
}

template <class T>
void BasicAsyncCapnpConnection::sendSetDeprecated(std::string const& path, SetValueMode mode, T const& value) {
  if (serverVersion_ < minVersionForSetValueAck) {
    queue(mode, doSendSetDeprecatedNoValue(path, mode, value));
  } else {
    queue(mode, doSendSetDeprecated(path, mode, value));
  }
}

template <class T>
kj::Promise<detail::MaybeSetOutcome> BasicAsyncCapnpConnection::doSendSetDeprecatedNoValue(std::string const& path,
                                                                                           SetValueMode mode,
                                                                                           T const& value) {
  auto request = session_->deprecatedSetValueRequest();
  request.setPath(path);
  request.setCompleteWhen(completeWhen(mode));
  writeValue(request.initValue(), value);
  auto outcome = request.send().then([](capnp::Response<Session::DeprecatedSetValueResults>&& reply) {
    try {
      Deserializer::parseResponse(std::move(reply));
      return utils::ts::ExceptionOr<SetOutcome>(SetOutcome());
    } catch (Exception const&) {
      return utils::ts::ExceptionOr<SetOutcome>(std::current_exception());
    }
  });
  return imprintPath(path, kj::mv(outcome));
}

template <class T>
kj::Promise<detail::MaybeSetOutcome> BasicAsyncCapnpConnection::doSendSetDeprecated(std::string const& path,
                                                                                    SetValueMode mode,
                                                                                    T const& value) {
  auto request = session_->deprecatedSetValue2Request();
  request.setPath(path);
  request.setClient(clientIdData());
  request.setCompleteWhen(completeWhen(mode));
  writeValue(request.initValue(), value);
  auto outcome = request.send().then([](capnp::Response<Session::DeprecatedSetValue2Results>&& reply) {
    try {
      return utils::ts::ExceptionOr<SetOutcome>(Deserializer::parseResponse(std::move(reply)));
    } catch (Exception const&) {
      return utils::ts::ExceptionOr<SetOutcome>(std::current_exception());
    }
  });
  return imprintPath(path, kj::mv(outcome));
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setStringData(std::string const& path, std::string const& value,
                                                                  SetValueMode mode) {
  return set(path, mode, value).ignoreResult();
}

kj_asio::Hopefully<std::optional<std::int64_t>> BasicAsyncCapnpConnection::setIntegerData(std::string const& path,
                                                                                          std::int64_t value,
                                                                                          SetValueMode mode) {
  return set(path, mode, static_cast<long>(value)).then([](SetOutcome&& outcome) {
    return castSetOutcomeTo<std::int64_t>(outcome);
  });
}

kj_asio::Hopefully<std::optional<double>> BasicAsyncCapnpConnection::setDoubleData(std::string const& path,
                                                                                   double value, SetValueMode mode) {
  return set(path, mode, value).then([](SetOutcome&& outcome) { return castSetOutcomeTo<double>(outcome); });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> BasicAsyncCapnpConnection::setComplexData(
    std::string const& path, std::complex<double> value, SetValueMode mode) {
  return set(path, mode, value).then([](SetOutcome&& outcome) {
    return castSetOutcomeTo<std::complex<double>>(outcome);
  });
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setBinaryData(std::string const& path,
                                                                  std::vector<std::uint8_t> const& value,
                                                                  SetValueMode mode) {
  return set(path, mode, value).ignoreResult();
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setVector(std::string const& path, void const* data,
                                                              QXVectorElementType_enum type, std::size_t count,
                                                              SetValueMode mode) {
  return set(path, mode, detail::RawVector{data, type, count}).ignoreResult();
}

// Subscriptions.

kj_asio::Hopefully<SubscriptionLifetime> BasicAsyncCapnpConnection::subscribe(
    std::string const& path, Sink<tolva_capnp::AnnotatedValue::Reader>& sink) {
  SubscriptionLifetime lifetime;
  auto server = kj::heap<SubscriptionServer>(path, sink, lifetime.onDestruction());
  auto request = session_->subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(path);
  subscription.setStreamingHandle(kj::mv(server));
  subscription.setSubscriberId(clientIdData());
  // The lifetime rides in the continuation: a failed or dropped call ends it,
  // and the handle the kernel may hold refuses values from then on.
  return catchCallFailure(request.send().then(
      [lifetime = std::move(lifetime)](capnp::Response<Session::SubscribeResults>&& reply) mutable {
        try {
          Deserializer::parseResponse(std::move(reply));
        } catch (Exception const&) {
          return utils::ts::ExceptionOr<SubscriptionLifetime>(std::current_exception());
        }
        return utils::ts::ExceptionOr<SubscriptionLifetime>(std::move(lifetime));
      }));
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::unsubscribe(std::vector<std::string> const& paths) {
  auto request = session_->unsubscribeRequest();
  request.setSubscriberId(clientIdData());
  auto list = request.initPaths(static_cast<unsigned>(paths.size()));
  for (unsigned i = 0; i < paths.size(); ++i) {
    list.set(i, paths[i]);
  }
  return catchCallFailure(
      request.send().then([](capnp::Response<tolva_capnp::Void>&&) { return utils::ts::ok(); }));
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::disconnectDevice() {
  auto request = session_->disconnectDeviceRequest();
  return kj::Promise<utils::ts::ExceptionOr<void>>(request.send().then(
      [](capnp::Response<tolva_capnp::Void>&&) { return utils::ts::ok(); },
      [](kj::Exception&& e) {
        // The kernel may close the connection in answer: that is success.
        if (e.getType() == kj::Exception::Type::DISCONNECTED) {
          return utils::ts::ok();
        }
        return utils::ts::ExceptionOr<void>(std::make_exception_ptr(kj::mv(e)));
      }));
}

}  // namespace tolva
