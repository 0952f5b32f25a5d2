#include "connection/stream_value.h"

#include <cstring>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

StreamValue::Size calculatePayloadSize(tolva_capnp::Value::Reader value) {
  using V = tolva_capnp::Value;
  switch (value.which()) {
    case V::INT64:
    case V::DOUBLE:
    case V::COMPLEX:
    case V::STRING:
    case V::CNT_SAMPLE:
    case V::TRIGGER_SAMPLE:
    case V::STREAMING_ERROR:
      return StreamValue::Size(1);
    case V::VECTOR_DATA:
      return StreamValue::Size(value.getVectorData().getData().size());
    case V::VECTOR_CNT_SAMPLES:
      return StreamValue::Size(value.getVectorCntSamples().size());
    case V::VECTOR_TRIGGER_SAMPLES:
      return StreamValue::Size(value.getVectorTriggerSamples().size());
    default:
      BOOST_THROW_EXCEPTION(Exception("Value::Reader contains an unknown union alternative"));
  }
}

StreamValue::Size StreamValue::payloadSize() const {
  if (!payloadSize_) {
    payloadSize_ = calculatePayloadSize(value().getValue());
  }
  return *payloadSize_;
}

bool StreamValue::consumed() const noexcept {
  auto const annotated = value();
  if (!annotated.hasValue()) {
    return true;
  }
  try {
    return offset_.get() >= payloadSize().get();
  } catch (...) {
    return true;
  }
}

OwnedStreamValue::OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value)
    : OwnedStreamValue(value, StreamValueStorage()) {}

OwnedStreamValue::OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage)
    : storage_(std::move(storage)) {
  auto const words = copyWords(value);
  if (storage_.size() < words) {
    storage_ = StreamValueStorage(words);
  }
  // The copy writes only what the value holds: the padding of blobs and the
  // terminators of texts must be zero already, whatever the memory held before.
  std::memset(storage_.data(), 0, words * sizeof(capnp::word));
  capnp::copyToUnchecked(value, kj::arrayPtr(storage_.data(), words));
  value_ = capnp::readMessageUnchecked<tolva_capnp::AnnotatedValue>(storage_.data());
}

std::size_t OwnedStreamValue::copyWords(tolva_capnp::AnnotatedValue::Reader value) {
  return value.totalSize().wordCount + 1;
}

StreamValueStorage OwnedStreamValue::releaseStorage() noexcept {
  value_ = {};
  return std::move(storage_);
}

}  // namespace tolva
