// Module event records: sizing and reuse, and the per-sample and single-value
// node kinds. The wave kinds are in module_event_waves.cpp.

#include "capi/module_event.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "base/errors/client_exceptions.h"
#include "capi/string_out.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

constexpr std::uint64_t minimumCapacity = 1024;

// Sample kinds whose bytes are their C record's, field for field.
template <class Core, class Record>
constexpr bool sameLayout = sizeof(Core) == sizeof(Record) && alignof(Core) <= alignof(Record);

static_assert(sameLayout<CoreDouble, QXDoubleDataTS> && offsetof(CoreDouble, value) == offsetof(QXDoubleDataTS, value));
static_assert(sameLayout<CoreInteger, QXIntegerDataTS> &&
              offsetof(CoreInteger, value) == offsetof(QXIntegerDataTS, value));
static_assert(sameLayout<CoreComplex, QXComplexData> && offsetof(CoreComplex, imag) == offsetof(QXComplexData, imag));
static_assert(sameLayout<CoreDemodSample, QXDemodSample> &&
              offsetof(CoreDemodSample, dio) == offsetof(QXDemodSample, dio) &&
              offsetof(CoreDemodSample, auxin1) == offsetof(QXDemodSample, auxin1));
static_assert(sameLayout<CoreAuxInSample, QXAuxInSample> &&
              offsetof(CoreAuxInSample, ch1) == offsetof(QXAuxInSample, ch1));
static_assert(sameLayout<CoreCounterSample, QXCntSample> &&
              offsetof(CoreCounterSample, trigger) == offsetof(QXCntSample, trigger));
static_assert(sameLayout<CoreImpedanceSample, QXImpedanceSample> &&
              offsetof(CoreImpedanceSample, flags) == offsetof(QXImpedanceSample, flags) &&
              offsetof(CoreImpedanceSample, bias) == offsetof(QXImpedanceSample, bias));

// The 36-byte tree change of untimed nodes: action, then the name.
constexpr std::size_t untimedTreeChangeSize = 36;

void copyName(char (&target)[32], std::string const& name) {
  stringNCopy(target, name.c_str(), sizeof target);
  target[sizeof target - 1] = '\0';
}

}  // namespace

std::uint64_t moduleEventCapacity(std::uint64_t dataSize) {
  if (dataSize > std::numeric_limits<std::uint64_t>::max() - moduleEventDataOffset) throw std::bad_alloc();
  std::uint64_t const needed = std::max<std::uint64_t>(minimumCapacity, moduleEventDataOffset + dataSize);
  if (needed > (std::uint64_t{1} << 62)) throw std::bad_alloc();
  return std::bit_ceil(needed);
}

void lookupToModuleEvent(ApiSession& session, QXModuleHandle module, std::uint64_t index, QXModuleEvent*& record) {
  CoreNodeTree::const_iterator const position = session.getCurrentNode(module);
  PointerRepository& repository = session.getModuleEventRepository(module);
  CoreNodeToQXModuleEventVisitor(position, index, record, &repository);
}

void moduleEventDeallocate(ApiSession& session, QXModuleHandle module, QXModuleEvent* record) {
  session.getModuleEventRepository(module).deallocate(record);
}

CoreNodeToQXModuleEventVisitor::CoreNodeToQXModuleEventVisitor(CoreNodeTree::const_iterator position,
                                                               std::uint64_t index, QXModuleEvent*& record,
                                                               PointerRepository* repository)
    : position_(position), index_(index), record_(record), repository_(repository) {
  if (auto const& node = position_->second) {
    node->accept(*this);
  } else {
    // A path without a container reads as a node without data.
    writeEmpty(nullptr);
  }
}

unsigned char* CoreNodeToQXModuleEventVisitor::updateEventSize(std::uint64_t size,
                                                               std::shared_ptr<ChunkHeader> const& header) {
  std::uint64_t const capacity = moduleEventCapacity(size);
  if (capacity > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  QXModuleEvent* event = record_;
  if (event != nullptr && !repository_->contains(event)) throw std::bad_alloc();
  if (event == nullptr || event->allocatedSize < capacity) {
    // The new block first: a failed allocation leaves the caller's record
    // as it was.
    void* const block = repository_->allocate(static_cast<std::size_t>(capacity));
    if (event != nullptr) repository_->deallocate(event);
    event = static_cast<QXModuleEvent*>(block);
    event->allocatedSize = capacity;
    record_ = event;
  }
  auto* const data = reinterpret_cast<unsigned char*>(event) + moduleEventDataOffset;
  event->header = &event->chunkHeader;
  apiChunkHeader(event->chunkHeader);
  event->valueType = QXVT_NONE;
  event->count = 0;
  event->value.untyped = data;
  std::string const& path = position_->first;
  std::size_t const pathLength = std::min<std::size_t>(path.size(), QX_MAX_PATH_LENGTH);
  std::memcpy(event->path, path.data(), pathLength);
  std::memset(event->path + pathLength, 0, sizeof event->path - pathLength);
  if (header) apiChunkHeader(event->chunkHeader, header);
  return data;
}

void CoreNodeToQXModuleEventVisitor::setType(QXValueType_enum type, std::uint32_t count) {
  record_->valueType = static_cast<std::uint32_t>(type);
  record_->count = count;
}

template <class T>
QxDataChunk<T> const& CoreNodeToQXModuleEventVisitor::chunkAt(QxData<T> const& node) const {
  if (node.begin() == node.end() || index_ >= node.size()) BOOST_THROW_EXCEPTION(ApiCommandException());
  auto const& chunk = *std::next(node.begin(), static_cast<std::ptrdiff_t>(index_));
  if (!chunk || chunk->data.size() > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(ApiCommandException());
  }
  return *chunk;
}

template <class T>
QxDataChunk<T> const& CoreNodeToQXModuleEventVisitor::singleValueChunk(QxData<T> const& node) const {
  auto const& chunk = chunkAt(node);
  if (chunk.data.size() != 1) BOOST_THROW_EXCEPTION(ApiCommandException());
  return chunk;
}

template <class Record, class T, class Write>
void CoreNodeToQXModuleEventVisitor::writeRecords(QxData<T> const& node, QXValueType_enum type, Write write) {
  auto const& chunk = chunkAt(node);
  std::size_t const n = chunk.data.size();
  unsigned char* out = updateEventSize(std::uint64_t{n} * sizeof(Record), chunk.header);
  for (T const& sample : chunk.data) {
    Record record{};
    write(record, sample);
    std::memcpy(out, &record, sizeof record);
    out += sizeof record;
  }
  setType(type, static_cast<std::uint32_t>(n));
}

template <class Record, class T>
void CoreNodeToQXModuleEventVisitor::copyAsStored(QxData<T> const& node, QXValueType_enum type) {
  static_assert(sameLayout<T, Record>);
  auto const& chunk = chunkAt(node);
  std::size_t const n = chunk.data.size();
  unsigned char* const out = updateEventSize(std::uint64_t{n} * sizeof(Record), chunk.header);
  if (n != 0) std::memcpy(out, chunk.data.data(), n * sizeof(Record));
  setType(type, static_cast<std::uint32_t>(n));
}

void CoreNodeToQXModuleEventVisitor::writeEmpty(std::shared_ptr<ChunkHeader> const& header) {
  updateEventSize(0, header);
  setType(QXVT_NONE, 0);
}

void CoreNodeToQXModuleEventVisitor::writeByteArray(std::string const& text, bool keepNul, bool timestamped,
                                                    std::uint64_t timestamp,
                                                    std::shared_ptr<ChunkHeader> const& header) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) BOOST_THROW_EXCEPTION(ApiCommandException());
  auto const length = static_cast<std::uint32_t>(text.size());
  std::size_t const lengthOffset = timestamped ? offsetof(QXByteArrayTS, length) : offsetof(QXByteArray, length);
  std::size_t const bytesOffset = timestamped ? offsetof(QXByteArrayTS, bytes) : offsetof(QXByteArray, bytes);
  unsigned char* const out = updateEventSize(std::uint64_t{bytesOffset} + length, header);
  if (timestamped) std::memcpy(out, &timestamp, sizeof timestamp);
  std::memcpy(out + lengthOffset, &length, sizeof length);
  char* const bytes = reinterpret_cast<char*>(out + bytesOffset);
  if (keepNul) {
    std::memcpy(bytes, text.data(), length);
  } else {
    // A bare text ends at its first NUL; the rest of its length is zeros.
    std::size_t const kept = std::min<std::size_t>(std::strlen(text.c_str()), length);
    std::memcpy(bytes, text.data(), kept);
    std::memset(bytes + kept, 0, length - kept);
  }
  setType(timestamped ? QXVT_BYTE_ARRAY_TS : QXVT_BYTE_ARRAY, 1);
}

void CoreNodeToQXModuleEventVisitor::visit(QxNodeNone const&) { writeEmpty(nullptr); }

void CoreNodeToQXModuleEventVisitor::visit(QxData<std::uint64_t> const& node) { writeEmpty(chunkAt(node).header); }

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreString> const& node) {
  auto const& chunk = singleValueChunk(node);
  CoreString const& value = chunk.data.front();
  writeByteArray(value.value, true, node.isTimestamped(), value.timestamp, chunk.header);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<std::string> const& node) {
  auto const& chunk = singleValueChunk(node);
  writeByteArray(chunk.data.front(), false, node.isTimestamped(), chunk.continuousTime.lastTimestamp, chunk.header);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreDouble> const& node) {
  if (node.isTimestamped()) return copyAsStored<QXDoubleDataTS>(node, QXVT_DOUBLE_DATA_TS);
  writeRecords<double>(node, QXVT_DOUBLE_DATA, [](double& out, CoreDouble const& s) { out = s.value; });
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreInteger> const& node) {
  if (node.isTimestamped()) return copyAsStored<QXIntegerDataTS>(node, QXVT_INTEGER_DATA_TS);
  writeRecords<std::int64_t>(node, QXVT_INTEGER_DATA, [](std::int64_t& out, CoreInteger const& s) { out = s.value; });
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreDemodSample> const& node) {
  copyAsStored<QXDemodSample>(node, QXVT_DEMOD_SAMPLE);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreAuxInSample> const& node) {
  copyAsStored<QXAuxInSample>(node, QXVT_AUXIN_SAMPLE);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreComplex> const& node) {
  copyAsStored<QXComplexData>(node, QXVT_COMPLEX_DATA);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreCounterSample> const& node) {
  copyAsStored<QXCntSample>(node, QXVT_CNT_SAMPLE);
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreImpedanceSample> const& node) {
  copyAsStored<QXImpedanceSample>(node, QXVT_IMPEDANCE_SAMPLE);
}

// The sample's padding would carry whatever the memory held: the fields are
// written one by one, the reserved words as zeros.
void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreDioSample> const& node) {
  writeRecords<QXDIOSample>(node, QXVT_DIO_SAMPLE, [](QXDIOSample& out, CoreDioSample const& s) {
    out.timestamp = s.timestamp;
    out.bits = s.bits;
  });
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreTriggerSample> const& node) {
  writeRecords<QXTrigSample>(node, QXVT_TRIG_SAMPLE, [](QXTrigSample& out, CoreTriggerSample const& s) {
    out.timestamp = s.timestamp;
    out.sampletick = s.sampletick;
    out.trigger = s.trigger;
    out.missedtriggers = s.missedtriggers;
    out.awgtrigger = s.awgtrigger;
    out.dio = s.dio;
    out.sequenceindex = s.sequenceindex;
  });
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreAsyncReply> const& node) {
  writeRecords<QXAsyncReply>(node, QXVT_ASYNC_REPLY, [](QXAsyncReply& out, CoreAsyncReply const& s) {
    out.timestamp = s.timestamp;
    out.sampletimestamp = s.sampletimestamp;
    out.command = static_cast<std::uint16_t>(s.command);
    out.resultcode = static_cast<std::uint16_t>(s.resultcode);
    out.tag = s.tag;
  });
}

void CoreNodeToQXModuleEventVisitor::visit(QxData<CoreTreeChange> const& node) {
  if (node.isTimestamped()) {
    writeRecords<QXTreeChangeData>(node, QXVT_TREE_CHANGE_DATA, [](QXTreeChangeData& out, CoreTreeChange const& s) {
      out.timestamp = s.timestamp;
      out.action = s.action;
      copyName(out.name, s.name);
    });
    return;
  }
  struct Untimed {
    unsigned char bytes[untimedTreeChangeSize];
  };
  writeRecords<Untimed>(node, QXVT_TREE_CHANGE, [](Untimed& out, CoreTreeChange const& s) {
    TreeChange change{};
    change.action = s.action;
    copyName(change.name, s.name);
    static_assert(sizeof change == untimedTreeChangeSize);
    std::memcpy(out.bytes, &change, sizeof change);
  });
}

}  // namespace tolva
