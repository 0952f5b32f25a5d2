/*
 * Builds single annotated values for tests: a Fill callback writes the value into a message that
 * the object owns, and readers look into that message.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <capnp/message.h>

#include "tolva/io/protocol/capnp/common/value.capnp.h"

namespace tolva::testing {

// One annotated value in a message of its own. Without a path and a time stamp
// it has no metadata at all.
class AnnotatedValue {
 public:
  using Fill = std::function<void(tolva_capnp::Value::Builder)>;

  // The 64 is the size of the first segment in words, thus 512 bytes; a larger value makes the
  // builder allocate more.
  AnnotatedValue(std::string const& path, std::uint64_t timestamp, Fill const& fill) : message_(64) {
    auto root = message_.initRoot<tolva_capnp::AnnotatedValue>();
    // Either one is enough: a time stamp of 5 without a path still makes metadata, with an empty
    // path.
    if (!path.empty() || timestamp != 0) {
      auto metadata = root.initMetadata();
      metadata.setPath(path);
      metadata.setTimestamp(timestamp);
    }
    if (fill) {
      fill(root.initValue());
    }
  }

  // The reader points into message_, so it must not outlive this object.
  tolva_capnp::AnnotatedValue::Reader reader() { return message_.getRoot<tolva_capnp::AnnotatedValue>().asReader(); }
  operator tolva_capnp::AnnotatedValue::Reader() { return reader(); }  // NOLINT
  std::uint64_t bytes() { return 8 * reader().totalSize().wordCount; }

 private:
  capnp::MallocMessageBuilder message_;
};

inline AnnotatedValue::Fill doubleOf(double value) {
  return [value](tolva_capnp::Value::Builder v) { v.setDouble(value); };
}

inline AnnotatedValue::Fill int64Of(std::int64_t value) {
  return [value](tolva_capnp::Value::Builder v) { v.setInt64(value); };
}

inline AnnotatedValue::Fill textOf(std::string text) {
  return [text = std::move(text)](tolva_capnp::Value::Builder v) { v.setString(text); };
}

}  // namespace tolva::testing
