/*
 * Implements what nodes of every sample type share: lower-cased names, poll flags, the origin
 * check before an append, and defaults that refuse data. QxNode's setters keep the common state
 * and pass type-specific work to virtual hooks, so a container overrides just what it supports.
 * QxNodeNone completes the interface for a node without data: queries give neutral results, while
 * operations on chunks throw. The free functions at the end raise the errors for a missing last
 * chunk and a bad index.
 */
#include "nodes/qx_node.h"

#include <cstring>
#include <limits>

#include "base/errors/exception.h"
#include "nodes/core_node_visitor.h"
#include "nodes/detail/locale_case.h"

namespace tolva {

namespace {

[[noreturn]] void throwNoChunks() {
  BOOST_THROW_EXCEPTION(Exception("qxNodeNone does not contain data chunks."));
}

[[noreturn]] void throwIllegalMixing() { BOOST_THROW_EXCEPTION(Exception("Illegal mixing of types.")); }

}  // namespace

// Each hook gets true or false, so a new call also switches off what an earlier one enabled. In
// the base class the hooks do nothing.
void QxNode::setPollFlags(PollFlags flags) {
  pollFlags_ = flags;
  fillHoles((flags & FILL) != 0);
  detectHoles((flags & DETECT) != 0);
  throwIfSampleLoss((flags & THROW) != 0);
}

void QxNode::setName(std::string const& path) { name_ = detail::toLowerGlobalLocale(path); }

// The bytes must be non-null and end in a zero byte, because std::string scans for the length.
void QxNode::setName(unsigned char const* path) { setName(std::string(reinterpret_cast<char const*>(path))); }

void QxNode::checkAppendOrigin(std::string const& path) const {
  // The unnamed case comes first, so such a node accepts even an empty path; a named node reports
  // an empty path separately below.
  if (name_.empty() || detail::equalIgnoringCaseGlobalLocale(path, name_)) {
    return;
  }
  if (path.empty()) {
    BOOST_THROW_EXCEPTION(
        Exception("Attempting to append data to node '" + name_ + "' from unspecified origin."));
  }
  BOOST_THROW_EXCEPTION(Exception("Attempting to append data from node `" + path + "' to node '" + name_ + "'."));
}

void QxNode::checkAppendOrigin(unsigned char const* path) const {
  checkAppendOrigin(std::string(reinterpret_cast<char const*>(path)));
}

void QxNode::push_back(unsigned char) { throwIllegalMixing(); }
void QxNode::push_back(double) { throwIllegalMixing(); }
void QxNode::push_back(std::int64_t) { throwIllegalMixing(); }
void QxNode::push_back(std::uint64_t) { throwIllegalMixing(); }

void QxNode::appendData(QXEvent const&) { BOOST_THROW_EXCEPTION(Exception("Cannot assign data to QxNode.")); }

// NaN marks "no single value"; it compares unequal even to itself, so callers need std::isnan.
double QxNode::toDouble() const { return std::numeric_limits<double>::quiet_NaN(); }

void QxNode::takeSettingsFrom(QxNode const& other) noexcept {
  timeBase_ = other.timeBase_;
  chunked_ = other.chunked_;
  equisampled_ = other.equisampled_;
  timestamped_ = other.timestamped_;
}

void QxNodeNone::accept(CoreNodeVisitor& visitor) const { visitor.visit(*this); }

// The copy gets no name, so checkAppendOrigin on it accepts any path until setName is called.
std::shared_ptr<QxNode> QxNodeNone::copyEmpty() {
  auto copy = std::make_shared<QxNodeNone>(isTimestamped());
  copy->takeSettingsFrom(*this);
  return copy;
}

std::shared_ptr<QxNode> QxNodeNone::copyLastDataChunk() { return copyEmpty(); }

void QxNodeNone::growBy(std::size_t) { BOOST_THROW_EXCEPTION(Exception("qxNodeNone cannot grow.")); }

// Any index is accepted, and each call builds a new header, so changes to the result never reach
// the node.
std::shared_ptr<ChunkHeader> QxNodeNone::getChunkHeader(std::size_t) const { return std::make_shared<ChunkHeader>(); }
std::shared_ptr<ChunkHeader> QxNodeNone::getLastChunkHeader() const { return std::make_shared<ChunkHeader>(); }
void QxNodeNone::setLastChunkHeader(std::shared_ptr<ChunkHeader> const&) { throwNoChunks(); }
void QxNodeNone::setLastContinuousTime(ContinuousTime const&) { throwNoChunks(); }
void QxNodeNone::shiftBuffer() { throwNoChunks(); }
void QxNodeNone::clearLastBuffer() { throwNoChunks(); }
void QxNodeNone::clearSampleLostDetector() {
  BOOST_THROW_EXCEPTION(Exception("qxNodeNone does not contain a SampleLossDetector."));
}
void QxNodeNone::split(std::vector<std::shared_ptr<QxNode>>&, StreamingTransitions const&, std::string const&) {
  throwNoChunks();
}
void QxNodeNone::copyTo(std::shared_ptr<QxNode>, std::size_t) const { throwNoChunks(); }
void QxNodeNone::copySelectedTo(std::shared_ptr<QxNode>, std::size_t) const { throwNoChunks(); }
void QxNodeNone::shareTo(std::shared_ptr<QxNode>, std::size_t, bool) const { throwNoChunks(); }
void QxNodeNone::transfer(std::shared_ptr<QxNode>, std::size_t) { throwNoChunks(); }
void QxNodeNone::transferRecycle(std::shared_ptr<QxNode>, std::size_t) { throwNoChunks(); }
void QxNodeNone::transferAndClear(std::shared_ptr<QxNode>, std::size_t) { throwNoChunks(); }
void QxNodeNone::moveFirstChunkData(std::shared_ptr<QxNode>) { throwNoChunks(); }
void QxNodeNone::removeEmptyChunks() { throwNoChunks(); }
void QxNodeNone::removeUnfinishedChunks() { throwNoChunks(); }
// No return value is needed here, since throwNoChunks is [[noreturn]].
bool QxNodeNone::removeChunk(TickType) { throwNoChunks(); }
bool QxNodeNone::makeDataChunk(QxNode const*, TickType, TickType, TickType, bool) { throwNoChunks(); }
bool QxNodeNone::makeDataChunkResampled(QxNode const*, ChunkMetaData&, TickType, TickType, TickType, std::size_t,
                                        GridMode, GridOperation, bool, std::size_t, std::size_t, GridDirection) {
  throwNoChunks();
}
bool QxNodeNone::appendToDataChunk(QxNode const*, TickType, TickType, TickType, bool) { throwNoChunks(); }

void throwLastDataChunkNotFound() {
  BOOST_THROW_EXCEPTION(QXAPIException("Accessing last data chunk on empty data."));
}

void throwExceptionIllegalIndex(std::size_t index) {
  BOOST_THROW_EXCEPTION(QXAPIException("Illegal signal index " + std::to_string(index) + "."));
}

void QxNode::reserveChunksFor(double seconds) {
  auto const delta = getTimeStampDelta();
  // The negated comparisons also reject NaN, which a plain "<= 0" would let through.
  if (delta == 0 || !(timeBase_ > 0) || !(seconds > 0)) return;
  // With delta 2100 and the default time base, samples lie 10 microseconds apart, so 1 second
  // gives about 100000.
  double const samples = seconds / (static_cast<double>(delta) * timeBase_);
  // Below one sample the cast would yield 0, which means "no reservation"; returning keeps an
  // earlier one.
  if (!(samples >= 1.0)) return;
  // The cap is tested before the cast, because converting a double too large for std::size_t is
  // undefined; an infinite period ends at 2^50 too.
  reserveChunks(samples >= 1e15 ? std::size_t{1} << 50 : static_cast<std::size_t>(samples));
}

}  // namespace tolva
