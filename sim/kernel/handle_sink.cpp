#include "sim/kernel/handle_sink.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include <capnp/message.h>
#include <kj/async.h>
#include <kj/debug.h>

#include "base/errors/assertion.h"
#include "base/logging/log_record.h"
#include "sim/buffer_pool.h"
#include "sim/kernel/demod_records.h"
#include "sim/kernel/demod_values.h"
#include "sim/kernel/kernel_session.h"
#include "sim/kernel/kernel_values.h"
#include "sim/kernel/scope_records.h"

namespace tolva::sim::kernel {

namespace {

// About what the batch weighs on the wire.
std::size_t weight(PendingBatch const& batch) {
  if (batch.demodRecords > 0) return std::size_t{batch.count} * 16 + std::size_t{batch.demodRecords} * 120;
  return batch.data.size() + 64;
}

std::uint64_t textWords(std::size_t length) { return (length + 8) / 8; }

// The words a batch takes in a sendValues call, so that the call's message is
// made in one piece of the right size instead of growing piece by piece. Value
// batches are counted without their payload: a short guess costs only a
// further segment.
std::uint64_t valueWords(std::string_view leaf) {
  return capnp::sizeInWords<AnnotatedValue>() + capnp::sizeInWords<AnnotatedValue::Metadata>() +
         textWords(leaf.size()) + capnp::sizeInWords<Value>();
}

// The words of one demodulator record of `samples` samples.
std::uint64_t demodValueWords(std::string_view leaf, std::uint64_t samples) {
  return valueWords(leaf) + capnp::sizeInWords<tolva_capnp::VectorData>() + demodRecordHeaderBytes / 8 + 2 * samples;
}

std::uint64_t messageWords(std::string_view leaf, PendingBatch const& batch) {
  std::uint64_t const perValue = valueWords(leaf);
  if (batch.isValue) return perValue;
  switch (batch.type) {
    case NodeType::counterSample:
      return perValue + 1 + std::uint64_t{batch.count} * capnp::sizeInWords<tolva_capnp::CntSample>();
    case NodeType::triggerSample:
      return perValue + 1 + std::uint64_t{batch.count} * capnp::sizeInWords<tolva_capnp::TriggerSample>();
    case NodeType::int64:
    case NodeType::real:
    case NodeType::complex:
    case NodeType::string:
    case NodeType::bytes:
    case NodeType::vector:
    case NodeType::demodSample:
    case NodeType::scopeWave:
    case NodeType::impedanceSample:
    case NodeType::auxinSample:
    case NodeType::dioSample:
    case NodeType::pidErrorSample:
      return perValue + capnp::sizeInWords<tolva_capnp::VectorData>() + (batch.data.size() + 7) / 8;
  }
  TOLVA_UNREACHABLE("a batch holds one of the node types");
}

}  // namespace

HandleSink::HandleSink(KernelSession& session, std::string path, tolva_capnp::StreamingHandle::Client handle)
    : session_(session),
      path_(std::move(path)),
      handle_(kj::mv(handle)),
      queuedTotal_(&session.connection().core().queuedStreamBytes()) {}

void HandleSink::countPending(std::size_t added, std::size_t removed) noexcept {
  pendingBytes_ += added;
  pendingBytes_ -= removed;
  if (added > 0) queuedTotal_->fetch_add(added, std::memory_order_relaxed);
  if (removed > 0) queuedTotal_->fetch_sub(removed, std::memory_order_relaxed);
}

void HandleSink::deliver(StreamBatch const& batch) {
  if (ended_) return;
  // Kinds the Value union has no member for stay with the binary protocol.
  switch (batch.type) {
    case NodeType::impedanceSample:
    case NodeType::auxinSample:
    case NodeType::dioSample:
    case NodeType::pidErrorSample:
      return;
    case NodeType::int64:
    case NodeType::real:
    case NodeType::complex:
    case NodeType::string:
    case NodeType::bytes:
    case NodeType::vector:
    case NodeType::demodSample:
    case NodeType::scopeWave:
    case NodeType::counterSample:
    case NodeType::triggerSample:
      break;
  }
  if (batch.type == NodeType::demodSample && !batch.isValue) {
    PendingBatch copy;
    copy.timestamp = batch.timestamp;
    copy.type = batch.type;
    copy.ticksPerSample = ticksPerSample(batch.path);
    if (batch.encodedRecords > 0 && batch.encodedTicksPerSample == copy.ticksPerSample) {
      // Encoded already, where the samples were made: a quarter of their
      // bytes waits for the call, where they are if the instrument lets the
      // sink hold them.
      copy.count = batch.count;
      copy.demodRecords = batch.encodedRecords;
      if (batch.encodedOwner) {
        copy.owner = batch.encodedOwner;
        copy.held = batch.encoded;
      } else {
        copy.data = takeData();
        copy.data.assign(batch.encoded.begin(), batch.encoded.end());
      }
    } else {
      // Encoded here, while the samples are still in the cache.
      copy.count = static_cast<std::uint32_t>(batch.data.size() / sizeof(QXDemodSample));
      copy.data = takeData();
      copy.data.clear();
      copy.demodRecords = appendDemodRecords({reinterpret_cast<QXDemodSample const*>(batch.data.data()), copy.count},
                                             copy.ticksPerSample, copy.data);
    }
    if (copy.count == 0) {
      keepData(std::move(copy.data));
      return;
    }
    queue(batch.path, std::move(copy));
  } else {
    PendingBatch copy;
    copy.timestamp = batch.timestamp;
    copy.type = batch.type;
    copy.isValue = batch.isValue;
    copy.count = batch.count;
    copy.data = takeData();
    if (batch.type == NodeType::scopeWave && !batch.isValue) {
      // A segment goes out as a scope record.
      if (!writeScopeRecord(batch.data, batch.scopeSegments, copy.data)) {
        keepData(std::move(copy.data));
        return;
      }
    } else {
      copy.data.assign(batch.data.begin(), batch.data.end());
    }
    if (batch.isValue && batch.value != nullptr) copy.value = *batch.value;
    queue(batch.path, std::move(copy));
  }
  while (pendingBytes_ > session_.streamCap() && pending_.size() > 1) {
    countPending(0, weight(pending_.front().second));
    keepData(std::move(pending_.front().second.data));
    pending_.pop_front();
    ++dropped_;
  }
  // Everything delivered in this turn of the loop goes out in one call.
  if (!blocked_ && !flushScheduled_) {
    flushScheduled_ = true;
    session_.tasks().add(kj::evalLater([this] {
      flushScheduled_ = false;
      if (!blocked_ && !ended_) flush();
    }));
  }
}

void HandleSink::queue(std::string_view leaf, PendingBatch batch) {
  countPending(weight(batch), 0);
  pending_.emplace_back(std::string(leaf), std::move(batch));
}

std::vector<std::uint8_t> HandleSink::takeData() {
  if (spareData_.empty()) return {};
  auto data = std::move(spareData_.back());
  spareData_.pop_back();
  spareBytes_ -= data.capacity();
  return data;
}

void HandleSink::keepData(std::vector<std::uint8_t> data) {
  if (data.capacity() == 0 || spareBytes_ + data.capacity() > maxSpareBytes) return;
  spareBytes_ += data.capacity();
  spareData_.push_back(std::move(data));
}

// What the client makes of the device's system properties: clock ticks per
// sample at the maximum demodulator rate.
std::uint64_t HandleSink::ticksPerSample(std::string_view leaf) {
  auto const root = std::string(leaf.substr(0, leaf.find('/', 1)));
  auto number = [&](std::string const& path) {
    auto const node = session_.store().find(path);
    if (!node) return 0.0;
    if (auto const* d = std::get_if<double>(&node->value)) return *d;
    if (auto const* i = std::get_if<std::int64_t>(&node->value)) return static_cast<double>(*i);
    return 0.0;
  };
  return demodTicksPerSample(number(root + "/system/properties/maxdemodrate"),
                             number(root + "/system/properties/timebase"));
}

void HandleSink::encode(AnnotatedValue::Builder out, std::string_view leaf, PendingBatch const& batch) {
  out.getMetadata().setPath(capnp::Text::Reader(leaf.data(), leaf.size()));
  std::uint64_t stamp = batch.timestamp;
  if (!batch.isValue && batch.data.size() >= 8) std::memcpy(&stamp, batch.data.data(), 8);
  out.getMetadata().setTimestamp(stamp);
  auto value = out.initValue();
  if (batch.isValue) {
    writeNodeValue(value, batch.type, batch.value);
    return;
  }
  switch (batch.type) {
    case NodeType::counterSample: {
      auto list = value.initVectorCntSamples(batch.count);
      for (unsigned i = 0; i < batch.count && (i + 1) * sizeof(QXCntSample) <= batch.data.size(); ++i) {
        QXCntSample s{};
        std::memcpy(&s, batch.data.data() + i * sizeof s, sizeof s);
        list[i].setTimestamp(s.timestamp);
        list[i].setCounter(s.counter);
        list[i].setTrigger(s.trigger);
      }
      return;
    }
    case NodeType::triggerSample: {
      auto list = value.initVectorTriggerSamples(batch.count);
      for (unsigned i = 0; i < batch.count && (i + 1) * sizeof(QXTrigSample) <= batch.data.size(); ++i) {
        QXTrigSample s{};
        std::memcpy(&s, batch.data.data() + i * sizeof s, sizeof s);
        list[i].setTimestamp(s.timestamp);
        list[i].setSampleTick(s.sampletick);
        list[i].setTrigger(s.trigger);
        list[i].setMissedTriggers(s.missedtriggers);
        list[i].setAwgTrigger(s.awgtrigger);
        list[i].setDio(s.dio);
        list[i].setSequenceIndex(s.sequenceindex);
      }
      return;
    }
    case NodeType::int64:
    case NodeType::real:
    case NodeType::complex:
    case NodeType::string:
    case NodeType::bytes:
    case NodeType::vector:
    case NodeType::demodSample:
    case NodeType::scopeWave:
    case NodeType::impedanceSample:
    case NodeType::auxinSample:
    case NodeType::dioSample:
    case NodeType::pidErrorSample: {
      auto vector = value.initVectorData();
      vector.setValueType(scopeRecordValueType);
      vector.setVectorElementType(scopeRecordElementType);
      vector.setExtraHeaderInfo(scopeRecordExtraHeaderInfo());
      vector.setData(kj::arrayPtr(batch.data.data(), batch.data.size()));
    }
  }
}

// The values of a call of the `taken` oldest batches: demodulator records of
// one leaf that continue each other are joined, up to maxJoinedDemodSamples.
void HandleSink::plan(std::size_t taken) {
  items_.clear();
  records_.clear();
  bool joinable = false;
  for (std::size_t n = 0; n < taken; ++n) {
    auto const& [leaf, batch] = pending_[n];
    if (batch.demodRecords == 0) {
      items_.push_back(Item{leaf, &batch, 0, 0, 0});
      joinable = false;
      continue;
    }
    forEachAppendedDemodRecord(batch.records(), [&](std::uint64_t, std::span<std::uint8_t const> record) {
      std::uint64_t const samples = (record.size() - demodRecordHeaderBytes) / 16;
      bool const alone = batch.owner && samples >= minLoneDemodSamples;
      if (joinable && !alone) {
        auto& last = items_.back();
        if (!last.alone && last.leaf == leaf && last.samples + samples <= maxJoinedDemodSamples &&
            continuesDemodRecords(records_[last.firstRecord], last.samples, record, batch.ticksPerSample)) {
          records_.push_back(record);
          ++last.records;
          last.samples += samples;
          return;
        }
      }
      items_.push_back(Item{leaf, &batch, records_.size(), 1, samples, alone});
      records_.push_back(record);
      joinable = true;
    });
  }
}

// One record: the header of the first, with the joined count, then the pairs
// of each.
void HandleSink::encodeDemod(AnnotatedValue::Builder out, Item const& item, std::uint8_t* external) {
  setJoinedDemodRecords(out, item.leaf, std::span(records_).subspan(item.firstRecord, item.records), item.samples,
                        external);
}

void HandleSink::flush() {
  KJ_IF_MAYBE (handle, handle_) {
    if (pending_.empty() && dropped_ == 0) return;
    bool const lost = dropped_ > 0;
    std::size_t total = lost ? 1 : 0;
    // The list, and the streaming error with room for its message.
    std::uint64_t words = 1 + (lost ? 32 : 0);
    // A call takes the oldest batches up to a size, the rest go in the next
    // ones: smaller messages are made and read in memory already in use.
    std::size_t taken = 0;
    std::size_t takenBytes = 0;
    for (auto const& [leaf, batch] : pending_) {
      if (taken > 0 && takenBytes + weight(batch) > maxCallBytes) break;
      ++taken;
      takenBytes += weight(batch);
    }
    plan(taken);
    total += items_.size();
    // Large records go into memory of the connection's, which the message
    // refers to.
    auto& connection = session_.connection();
    std::size_t referenced = 0;
    std::size_t referencedBytes = 0;
    bool const mayRefer = connection.keptUntilWritten() < maxCallsWaitingForWrites;
    for (auto& item : items_) {
      if (item.batch->demodRecords == 0) {
        words += messageWords(item.leaf, *item.batch);
        continue;
      }
      auto const bytes = demodRecordBytes(item.samples);
      item.referenced = mayRefer && bytes >= minReferencedBytes && referenced < maxReferencedValues;
      if (item.referenced) {
        ++referenced;
        if (!item.alone) referencedBytes += bytes;
        words += demodValueWords(item.leaf, 0) - demodRecordHeaderBytes / 8;
      } else {
        words += demodValueWords(item.leaf, item.samples);
      }
    }
    std::shared_ptr<PooledBuffer> block;
    // All of one size, so that any block that has come back does.
    if (referencedBytes > 0) block = session_.callPool().take(std::max(referencedBytes, maxCallBytes));
    auto request = handle->sendValuesRequest(capnp::MessageSize{words, 0});
    auto values = request.initValues(static_cast<unsigned>(total));
    unsigned i = 0;
    if (lost) {
      auto error = values[i++];
      error.getMetadata().setPath(path_);
      auto streaming = error.initValue().initStreamingError();
      setError(streaming, 0x8021, "Sample loss detected: " + std::to_string(dropped_) + " batches dropped",
               tolva_capnp::ErrorKind::OVERWHELMED);
      dropped_ = 0;
    }
    std::size_t at = 0;
    for (auto const& item : items_) {
      if (item.batch->demodRecords > 0 && item.alone && item.referenced) {
        // The record where the instrument made it, held until written.
        auto const record = records_[item.firstRecord];
        referDemodRecord(values[i++], item.leaf, record);
        connection.keepUntilWritten(item.batch->owner, record.data() + record.size());
      } else if (item.batch->demodRecords > 0) {
        std::uint8_t* external = nullptr;
        if (item.referenced) {
          external = block->data() + at;
          at += demodRecordBytes(item.samples);
        }
        encodeDemod(values[i++], item, external);
      } else {
        encode(values[i++], item.leaf, *item.batch);
      }
    }
    items_.clear();
    records_.clear();
    for (std::size_t n = 0; n < taken; ++n) {
      auto& batch = pending_.front().second;
      countPending(0, weight(batch));
      keepData(std::move(batch.data));
      pending_.pop_front();
    }
    // The message is written as one write of its segments; the last
    // referenced record ends where `at` is.
    if (block) connection.keepUntilWritten(block, block->data() + at);
    blocked_ = true;
    session_.tasks().add(request.send().then(
        [this] {
          blocked_ = false;
          if (!ended_ && !pending_.empty()) flush();
        },
        [this](kj::Exception&& exception) { end(exception); }));
  }
}

void HandleSink::end(kj::Exception const& exception) {
  if (ended_) return;
  ended_ = true;
  pending_.clear();
  countPending(0, pendingBytes_);
  handle_ = nullptr;
  WireRecord record;
  record.connection = session_.connection().id();
  record.listener = session_.connection().listener();
  record.protocol = Protocol::kernel;
  record.method = "streamEnded";
  record.fields = {{"path", path_},
                   {"type", exception.getType() == kj::Exception::Type::DISCONNECTED ? "DISCONNECTED" : "FAILED"},
                   {"description", exception.getDescription().cStr()}};
  session_.connection().core().wireLog().record(std::move(record));
  TOLVA_LOG(debug) << "qxsim: stream of " << path_ << " ended: " << exception.getDescription().cStr();
}

}  // namespace tolva::sim::kernel
