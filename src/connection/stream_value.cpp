#include "connection/stream_value.h"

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

OwnedStreamValue::OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value) : copy_(capnp::clone(value)) {}

}  // namespace tolva
