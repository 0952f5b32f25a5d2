// The typed reads and writes of a client session: each describes itself to
// the command-log sink, then makes one call on the connection.

#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/case_conv.hpp>

#include "base/errors/client_exceptions.h"
#include "base/utils/path_utils.h"
#include "cmdlog/api_commands_info.h"
#include "device/node_props/node_props.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr std::string_view kMaskedValue =
    "XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX";

std::string_view asText(std::vector<std::uint8_t> const& bytes) {
  return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

}  // namespace

namespace detail {

void checkByteVectorLength(std::size_t size) {
  if (size >= (std::size_t{1} << 32)) {
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
}

}  // namespace detail

// The feature code unlocks options: it never reaches the command log.
template <class Info>
void ClientSession::logSetByteString(NodePath const& path, std::string_view value) {
  if (boost::algorithm::iends_with(path.string(), "FEATURES/CODE")) {
    push<Info>(path.string(), kMaskedValue);
  } else {
    push<Info>(path.string(), value);
  }
}

// ---- reads

double ClientSession::getDouble(NodePath const& path) {
  push<GetDoubleInfo>(path.string());
  return connection_->getDoubleData(path);
}

std::int64_t ClientSession::getInt(NodePath const& path) {
  push<GetIntInfo>(path.string());
  return connection_->getIntegerData(path);
}

std::complex<double> ClientSession::getComplex(NodePath const& path) {
  push<GetComplexInfo>(path.string());
  return connection_->getComplexData(path);
}

std::vector<std::uint8_t> ClientSession::getByte(NodePath const& path) {
  push<GetByteInfo>(path.string());
  return connection_->getBinaryData(path);
}

std::string ClientSession::getString(NodePath const& path) {
  push<GetStringInfo>(path.string());
  auto const bytes = connection_->getBinaryData(path);
  return std::string(bytes.begin(), bytes.end());
}

template <class Record>
Record ClientSession::readSample(NodePath const& path, std::uint16_t valueType) {
  Record record{};
  connection_->getSample(path, &record, sizeof(Record), valueType);
  return record;
}

CoreDemodSample ClientSession::getSample(NodePath const& path) {
  push<GetDemodInfo>(path.string());
  if (!containsDemodsString(path.string())) {
    BOOST_THROW_EXCEPTION(QXAPIException("getSample is only supported for demod samples."));
  }
  return CoreDemodSample(readSample<QXDemodSample>(path, QXVT_DEMOD_SAMPLE));
}

CoreDioSample ClientSession::getDioSample(NodePath const& path) {
  push<GetDioInfo>(path.string());
  return CoreDioSample(readSample<QXDIOSample>(path, QXVT_DIO_SAMPLE));
}

CoreAuxInSample ClientSession::getAuxInSample(NodePath const& path) {
  push<GetAuxInInfo>(path.string());
  return CoreAuxInSample(readSample<QXAuxInSample>(path, QXVT_AUXIN_SAMPLE));
}

// ---- writes

void ClientSession::setInt(NodePath const& path, std::int64_t value) {
  push<SetIntInfo>(path.string(), value);
  connection_->setIntegerData(path, value, SetValueMode::plain);
}

void ClientSession::setDouble(NodePath const& path, double value) {
  push<SetDoubleInfo>(path.string(), value);
  connection_->setDoubleData(path, value, SetValueMode::plain);
}

void ClientSession::setComplex(NodePath const& path, std::complex<double> value) {
  push<SetComplexInfo>(path.string(), value);
  connection_->setComplexData(path, value, SetValueMode::plain);
}

void ClientSession::setString(NodePath const& path, std::string const& value) {
  logSetByteString<SetStringInfo>(path, value);
  connection_->setStringData(path, value, SetValueMode::plain);
}

void ClientSession::setByte(NodePath const& path, std::vector<std::uint8_t> const& value) {
  logSetByteString<SetByteInfo>(path, asText(value));
  detail::checkByteVectorLength(value.size());
  connection_->setBinaryData(path, value, SetValueMode::plain);
}

void ClientSession::asyncSetInt(NodePath const& path, std::int64_t value) {
  push<SetIntInfo>(path.string(), value);
  connection_->setIntegerData(path, value, SetValueMode::async);
}

void ClientSession::asyncSetDouble(NodePath const& path, double value) {
  push<SetDoubleInfo>(path.string(), value);
  connection_->setDoubleData(path, value, SetValueMode::async);
}

void ClientSession::asyncSetString(NodePath const& path, std::string const& value) {
  logSetByteString<SetStringInfo>(path, value);
  connection_->setStringData(path, value, SetValueMode::async);
}

void ClientSession::asyncSetByte(NodePath const& path, std::vector<std::uint8_t> const& value) {
  logSetByteString<SetByteInfo>(path, asText(value));
  detail::checkByteVectorLength(value.size());
  connection_->setBinaryData(path, value, SetValueMode::async);
}

std::int64_t ClientSession::syncSetInt(NodePath const& path, std::int64_t value) {
  push<SyncSetIntInfo>(path.string(), value);
  return connection_->setIntegerData(path, value, SetValueMode::sync).value_or(value);
}

double ClientSession::syncSetDouble(NodePath const& path, double value) {
  push<SyncSetDoubleInfo>(path.string(), value);
  return connection_->setDoubleData(path, value, SetValueMode::sync).value_or(value);
}

void ClientSession::syncSetString(NodePath const& path, std::string const& value) {
  logSetByteString<SetStringInfo>(path, value);
  connection_->setStringData(path, value, SetValueMode::sync);
}

// Checked like every other byte write: no connection takes 2^32 bytes.
void ClientSession::syncSetByte(NodePath const& path, std::vector<std::uint8_t> const& value) {
  logSetByteString<SetByteInfo>(path, asText(value));
  detail::checkByteVectorLength(value.size());
  connection_->setBinaryData(path, value, SetValueMode::sync);
}

void ClientSession::writeVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                std::size_t count, SetValueMode mode) {
  if (!nodeProps_->hasPropIgnoreDevice(path.string(), NodePropName::preprocessor)) {
    connection_->setVector(path, data, type, count, mode);
    return;
  }
  auto const& preprocessor = nodeProps_->getPreprocessor(path.string(), getDeviceFamilyFromPath(path.string()));
  auto const converted = preprocessor.apply(data, type, count);
  connection_->setVector(path, converted.data(), converted.elementType(), converted.elementCount(), mode);
}

void ClientSession::setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                              std::size_t count) {
  push<SetVectorInfo>(path.string(), VectorParams{static_cast<std::uint32_t>(type), count});
  writeVector(path, data, type, count, SetValueMode::sync);
}

double ClientSession::setVectorThenGetDouble(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                             std::size_t count, NodePath const& readPath) {
  if (nodeProps_->hasPropIgnoreDevice(path.string(), NodePropName::preprocessor)) {
    setVector(path, data, type, count);
    return getDouble(readPath);
  }
  push<SetVectorInfo>(path.string(), VectorParams{static_cast<std::uint32_t>(type), count});
  push<GetDoubleInfo>(readPath.string());
  return connection_->setVectorThenGetDouble(path, data, type, count, readPath);
}

// ---- transactional writes

void ClientSession::setIntT(NodePath const& path, std::int64_t value) {
  if (connection_->hasTransactionSupport()) {
    push<TransactionalSetIntInfo>(path.string(), value);
    connection_->setIntegerData(path, value, SetValueMode::transactional);
  } else {
    push<SetIntInfo>(path.string(), value);
    connection_->setIntegerData(path, value, SetValueMode::plain);
  }
}

void ClientSession::setDoubleT(NodePath const& path, double value) {
  if (connection_->hasTransactionSupport()) {
    push<TransactionalSetDoubleInfo>(path.string(), value);
    connection_->setDoubleData(path, value, SetValueMode::transactional);
  } else {
    push<SetDoubleInfo>(path.string(), value);
    connection_->setDoubleData(path, value, SetValueMode::plain);
  }
}

void ClientSession::setComplexT(NodePath const& path, std::complex<double> const& value) {
  if (connection_->hasTransactionSupport()) {
    push<TransactionalSetComplexInfo>(path.string(), value);
    connection_->setComplexData(path, value, SetValueMode::transactional);
  } else {
    push<SetComplexInfo>(path.string(), value);
    connection_->setComplexData(path, value, SetValueMode::plain);
  }
}

void ClientSession::setByteT(NodePath const& path, std::vector<std::uint8_t> const& value) {
  if (!connection_->hasTransactionSupport()) {
    setByte(path, value);
    return;
  }
  logSetByteString<TransactionalSetByteInfo>(path, asText(value));
  detail::checkByteVectorLength(value.size());
  connection_->setBinaryData(path, value, SetValueMode::transactional);
}

void ClientSession::setVectorT(NodePath const& path, void const* data, QXVectorElementType_enum type,
                               std::size_t count) {
  VectorParams const params{static_cast<std::uint32_t>(type), count};
  if (connection_->hasTransactionSupport()) {
    push<TransactionalSetVectorInfo>(path.string(), params);
    writeVector(path, data, type, count, SetValueMode::transactional);
  } else {
    push<SetVectorInfo>(path.string(), params);
    writeVector(path, data, type, count, SetValueMode::sync);
  }
}

void ClientSession::beginTransaction() {
  if (!connection_->hasTransactionSupport()) return;
  push<TransactionBeginInfo>();
  connection_->beginTransaction();
}

void ClientSession::endTransaction() {
  if (!connection_->hasTransactionSupport()) return;
  push<TransactionEndInfo>();
  connection_->endTransaction();
}

// ---- subscriptions and values as events

void ClientSession::subscribe(NodePath const& path) {
  push<SubscribeInfo>(path.string());
  connection_->subscribe(path);
}

void ClientSession::unsubscribe(NodePath const& path) {
  push<UnsubscribeInfo>(path.string());
  auto paths = connection_->unsubscribe(path);
  for (auto& p : paths) boost::algorithm::to_lower(p);
  processor_.releasePollBuffers(paths);
  for (auto const& p : paths) eventVectors_.erase(p);
}

void ClientSession::asyncSubscribe(NodePath const& path) {
  auto const tag = nextAutoAsyncTag();
  push<SubscribeInfo>(path.string());
  if (connection_->asyncSubscribe(path, true, tag)) {
    asyncRequests_.addRequest(timeTracker_, ApiAsyncCommand{4}, path.string(), tag);
  }
}

void ClientSession::asyncSubscribe(NodePath const& path, std::uint32_t tag) {
  push<SubscribeInfo>(path.string());
  connection_->asyncSubscribe(path, true, tag);
}

void ClientSession::asyncUnsubscribe(NodePath const& path) {
  auto const tag = nextAutoAsyncTag();
  push<UnsubscribeInfo>(path.string());
  if (connection_->asyncSubscribe(path, false, tag)) {
    asyncRequests_.addRequest(timeTracker_, ApiAsyncCommand{5}, path.string(), tag);
  }
}

void ClientSession::asyncUnsubscribe(NodePath const& path, std::uint32_t tag) {
  push<UnsubscribeInfo>(path.string());
  connection_->asyncSubscribe(path, false, tag);
}

void ClientSession::getAsEvent(NodePath const& path) {
  push<GetAsEventInfo>(path.string());
  connection_->getValueAsPollData(path);
}

void ClientSession::asyncGetAsEvent(NodePath const& path) {
  auto const tag = nextAutoAsyncTag();
  push<GetAsEventInfo>(path.string());
  if (connection_->asyncGetValueAsPollData(path, tag)) {
    asyncRequests_.addRequest(timeTracker_, ApiAsyncCommand{6}, path.string(), tag);
  }
}

void ClientSession::asyncGetAsEvent(NodePath const& path, std::uint32_t tag) {
  push<GetAsEventInfo>(path.string());
  connection_->asyncGetValueAsPollData(path, tag);
}

}  // namespace tolva
