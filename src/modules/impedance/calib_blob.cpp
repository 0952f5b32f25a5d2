// The binary form of a compensation set as the instrument stores it: a little-endian header block with the
// sweep, the compensation delays and the two frequency-limit tables, then one block per trace with its
// conditions and a table of 104-byte point records. The reader also takes the shorter layouts of older
// firmware, and checks every address, count and record size against the blob before it reads.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/impedance/calib_traces.h"

namespace tolva {

static_assert(std::endian::native == std::endian::little, "the blob is little-endian, as this platform");

namespace {

constexpr std::size_t kHeaderFields = 168;  // offset of the compensation delays
// Eight bytes of frequency and six complex values of 16 bytes: 8 + 6 * 16 = 104. The writer uses
// it as its stride, while the reader takes the stride from each trace.
constexpr std::uint32_t kRecordSize = 104;
// Covers the conditions behind the two range lists: 64 bytes up to the padding after the gains, 16
// of offsets and 48 of 2-terminal pairs. What is put after conditionEnd is computed must add up to
// exactly this.
constexpr std::size_t kConditionSize = 128;

[[noreturn]] void failBlob(char const* message) { BOOST_THROW_EXCEPTION(Exception(message)); }

// Appends values to a vector it does not own and patches bytes already there. It keeps no position
// but the vector's own size, so the caller may resize the vector between two calls, as
// calibTracesToBlob does.
class BlobWriter {
 public:
  explicit BlobWriter(std::vector<unsigned char>& out) : out_(out) {}

  // The declared type of the value sets its width in the blob, so a field changed from 32 to 64
  // bits shifts what follows. memcpy is needed because offsets need not be aligned: one more float
  // range moves the rest of the trace by 4 bytes.
  template <class T>
  void put(T value) {
    auto const at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &value, sizeof(T));
  }
  template <class T>
  void putAt(std::size_t at, T value) {
    std::memcpy(out_.data() + at, &value, sizeof(T));
  }
  // A text longer than the field is cut, and one that fills it has no terminating zero. A shorter
  // one relies on the field being zeroed beforehand, since only its own characters are copied.
  void putText(std::size_t at, std::string const& text, std::size_t width) {
    std::memcpy(out_.data() + at, text.data(), std::min(text.size(), width));
  }
  void putPair(CalibTraces::Pair const& pair) {
    put(pair.first);
    put(pair.second);
  }
  void putPairs(std::vector<CalibTraces::Pair> const& pairs) {
    put(static_cast<std::uint32_t>(pairs.size()));
    put(std::uint32_t{0});
    for (auto const& pair : pairs) putPair(pair);
  }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<unsigned char>& out_;
};

// Reads at absolute offsets; a read that would end behind the blob refuses it.
class BlobReader {
 public:
  explicit BlobReader(std::vector<unsigned char> const& blob) : blob_(blob) {}

  // Compares by subtraction, which cannot wrap once at is known to lie inside the blob; at + bytes
  // could. With a blob of 120 bytes and at = 100, 20 bytes pass and 21 are refused.
  void need(std::size_t at, std::size_t bytes) const {
    if (at > blob_.size() || bytes > blob_.size() - at) failBlob("Illegal length of calibration blob.");
  }
  template <class T>
  T get(std::size_t at) const {
    need(at, sizeof(T));
    T value;
    std::memcpy(&value, blob_.data() + at, sizeof(T));
    return value;
  }
  std::string text(std::size_t at, std::size_t width) const {
    need(at, width);
    auto const* begin = reinterpret_cast<char const*>(blob_.data() + at);
    return std::string(begin, std::find(begin, begin + width, '\0'));
  }
  CalibTraces::Pair pair(std::size_t at) const { return {get<double>(at), get<double>(at + 8)}; }
  std::complex<double> complex(std::size_t at) const { return {get<double>(at), get<double>(at + 8)}; }
  std::size_t size() const { return blob_.size(); }

 private:
  std::vector<unsigned char> const& blob_;
};

// Reads one list and leaves offset behind it, so that the next call finds the next list; the pairs
// are appended. The count is widened before the product: in 32 bits, 268435456 * 16 would wrap to
// 0 and pass the check.
void writeBlobToVectorOfPairs(BlobReader const& reader, std::size_t& offset, std::vector<CalibTraces::Pair>& pairs) {
  auto const count = reader.get<std::uint32_t>(offset);
  offset += 8;
  reader.need(offset, std::size_t{count} * 16);
  for (std::uint32_t i = 0; i < count; ++i, offset += 16) pairs.push_back(reader.pair(offset));
}

}  // namespace

// Offsets are counted from the start of the vector, so blob must come in empty; a set without
// traces leaves it as it is. Lengths and end addresses are written as zeros first and patched once
// the data behind them is in place.
void CalibTraces::calibTracesToBlob(std::vector<unsigned char>& blob) const {
  if (traces.empty()) return;
  // The whole size at once: the blob is not moved as it grows.
  std::size_t size = kHeaderFields + 8 * header.compDelay.size() + 16 +
                     16 * (header.freqLimit4T.size() + header.freqLimit2T.size());
  for (auto const& trace : traces) {
    size += 28 + 4 * (trace.voltageRanges.size() + trace.currentRanges.size()) + kConditionSize + 8 +
            std::size_t{kRecordSize} * trace.frequency.size();
  }
  blob.reserve(size);
  BlobWriter out(blob);
  out.put(std::uint32_t{0});  // the total size, written last
  out.put(header.version);
  // Zeroes the bytes from 8 to 168 and keeps the two words already put; the text fields and the
  // padding rely on these zeros.
  blob.resize(kHeaderFields, 0);
  out.putAt(12, static_cast<std::uint32_t>(header.mode));
  out.putAt(16, static_cast<std::uint32_t>(traces.size()));
  out.putAt(20, header.version);
  out.putText(24, header.device, 8);
  out.putText(32, header.preamp, 8);
  out.putText(40, header.time, 32);
  out.putText(72, header.comment, 32);
  out.putText(104, header.lastInternalCalib, 32);
  out.putAt(136, header.start);
  out.putAt(144, header.stop);
  out.putAt(152, header.points);
  out.putAt(160, static_cast<std::uint32_t>(header.compDelay.size()));
  for (double const delay : header.compDelay) out.put(delay);
  out.putPairs(header.freqLimit4T);
  out.putPairs(header.freqLimit2T);
  // Must run before the first trace is added, as the size is the header's end only here. It counts
  // from byte 8, so the reader finds the first trace at 8 plus this value.
  out.putAt(8, static_cast<std::uint32_t>(out.size() - 8));

  for (auto const& trace : traces) {
    auto const start = out.size();
    out.put(std::uint32_t{0});  // trace end, condition end: written when known
    out.put(std::uint32_t{0});
    out.put(trace.flags);
    out.put(trace.voltageChannel);
    out.put(static_cast<std::uint32_t>(trace.voltageRanges.size()));
    for (float const range : trace.voltageRanges) out.put(range);
    out.put(trace.currentChannel);
    out.put(static_cast<std::uint32_t>(trace.currentRanges.size()));
    for (float const range : trace.currentRanges) out.put(range);
    auto const conditionEnd = out.size() + kConditionSize;
    out.putPair(trace.shortRL);
    out.putPair(trace.openRC);
    out.putPair(trace.loadRC);
    out.put(trace.outputChannel);
    out.put(trace.extVoltageGain);
    out.put(trace.extCurrentGain);
    out.put(std::uint32_t{0});
    out.put(trace.voltageOffset);
    out.put(trace.currentOffset);
    out.putPair(trace.short2TRL);
    out.putPair(trace.open2TRC);
    out.putPair(trace.load2TRC);
    auto const points = trace.frequency.size();
    out.put(static_cast<std::uint32_t>(points));
    out.put(kRecordSize);
    // A record takes value k of every list; a list shorter than the grid gives NaN there.
    auto const at = [](ComplexList const& list, size_t k) {
      return k < list.size() ? list[k] : std::complex<double>(std::numeric_limits<double>::quiet_NaN(),
                                                              std::numeric_limits<double>::quiet_NaN());
    };
    ComplexList const* const lists[] = {&trace.shortData,      &trace.openData,     &trace.loadData,
                                        &trace.commonModeData, &trace.short2PtData, &trace.load2PtData};
    auto const recordsAt = out.size();
    blob.resize(recordsAt + std::size_t{kRecordSize} * points);
    for (size_t k = 0; k < points; ++k) {
      auto record = recordsAt + k * kRecordSize;
      out.putAt(record, trace.frequency[k]);
      // The order of lists fixes the record layout: record moves on by 16 per list, so shortData
      // lands at 8, openData at 24 and load2PtData at 88, where the reader looks for them.
      for (auto const* list : lists) {
        auto const value = at(*list, k);
        out.putAt(record + 8, value.real());
        out.putAt(record + 16, value.imag());
        record += 16;
      }
    }
    out.putAt(start, static_cast<std::uint32_t>(out.size()));
    out.putAt(start + 4, static_cast<std::uint32_t>(conditionEnd));
  }
  out.putAt(0, static_cast<std::uint32_t>(out.size()));
}

// Follows the addresses in the blob: the header length leads to the first trace, and a trace's end
// to the next one. A shorter header gets default frequency limits, a shorter condition gets copies
// of the 4-terminal pairs. A failed check throws, and what was stored in the set until then stays
// there.
void CalibTraces::parseCalibTraceBlob(std::vector<unsigned char> const& blob) {
  BlobReader in(blob);
  if (blob.size() < 8) failBlob("Calibration blob is missing size and version.");
  auto const stored = in.get<std::uint32_t>(0);
  if (stored != blob.size()) {
    TOLVA_LOG(debug) << "Size of data = " << blob.size() << " different from size value in blob = " << stored << ".";
    failBlob("Illegal length of calibration blob.");
  }
  if (in.get<std::uint32_t>(4) >= 2) failBlob("Calibration format is not yet supported by current software.");
  if (blob.size() < 136) failBlob("Calibration format does not contain a header.");

  auto const headerLength = in.get<std::uint32_t>(8);
  header.mode = static_cast<ImpedanceCalibMode>(in.get<std::uint32_t>(12));
  auto const traceCount = in.get<std::uint32_t>(16);
  header.version = in.get<std::uint32_t>(20);
  header.device = in.text(24, 8);
  header.preamp = in.text(32, 8);
  header.time = in.text(40, 32);
  header.comment = in.text(72, 32);
  header.lastInternalCalib = in.text(104, 32);
  // The header length counts from byte 8: 152 reaches the end of the point count at 160, and 160
  // reaches the end of the delay count and its padding at 168.
  if (headerLength < 152) {
    writeDefaultFreqLimitsMinimumCurrentRange();
  } else {
    header.start = in.get<double>(136);
    header.stop = in.get<double>(144);
    header.points = in.get<std::int64_t>(152);
    if (headerLength < 160) {
      writeDefaultFreqLimitsMinimumCurrentRange();
    } else {
      auto const delays = in.get<std::uint32_t>(160);
      std::size_t offset = kHeaderFields;
      in.need(offset, std::size_t{delays} * 8);
      for (std::uint32_t i = 0; i < delays; ++i, offset += 8) header.compDelay.push_back(in.get<double>(offset));
      // Without delays, two tables of eight pairs end at 168 + 2 * (8 + 8 * 16) = 440, which is a
      // header length of 432.
      if (headerLength < 432) {
        writeDefaultFreqLimitsMinimumCurrentRange();
      } else {
        writeBlobToVectorOfPairs(in, offset, header.freqLimit4T);
        writeBlobToVectorOfPairs(in, offset, header.freqLimit2T);
      }
    }
  }

  // Taken from the header length and not from where the reading stopped, so bytes behind the known
  // fields are skipped.
  std::size_t block = std::size_t{8} + headerLength;
  for (std::uint32_t t = 0; t < traceCount; ++t) {
    CalibTrace trace;
    std::size_t const end = in.get<std::uint32_t>(block);
    std::size_t const conditionEnd = in.get<std::uint32_t>(block + 4);
    if (end == 0 || conditionEnd == 0) failBlob("Calibration format does not contain block length.");
    // A block lies behind its start and inside the blob; its end moves the reader on, so it must move forward.
    if (end > blob.size() || end <= block || conditionEnd > end) failBlob("Illegal length of calibration blob.");
    trace.flags = in.get<std::uint32_t>(block + 8);
    trace.voltageChannel = in.get<std::uint32_t>(block + 12);
    std::size_t offset = block + 16;
    auto const readRanges = [&](std::vector<float>& ranges) {
      auto const count = in.get<std::uint32_t>(offset);
      offset += 4;
      in.need(offset, std::size_t{count} * 4);
      for (std::uint32_t i = 0; i < count; ++i, offset += 4) ranges.push_back(in.get<float>(offset));
    };
    readRanges(trace.voltageRanges);
    trace.currentChannel = in.get<std::uint32_t>(offset);
    offset += 4;
    readRanges(trace.currentRanges);
    bool const lowestRange = !trace.currentRanges.empty() && trace.currentRanges.front() < 1.1e-6f;

    auto const r = offset;
    trace.shortRL = in.pair(r);
    trace.openRC = in.pair(r + 16);
    trace.loadRC = in.pair(r + 32);
    trace.outputChannel = in.get<std::uint32_t>(r + 48);
    trace.extVoltageGain = in.get<float>(r + 52);
    trace.extCurrentGain = in.get<float>(r + 56);
    offset = r + 64;
    // The length of the condition tells its layout. If it ends at r + 80, the offsets are read but
    // the 2-terminal pairs do not fit, since they would end at r + 128; if it ends at r + 64,
    // neither is there.
    if (r + 80 <= conditionEnd) {
      trace.voltageOffset = in.get<double>(r + 64);
      trace.currentOffset = in.get<double>(r + 72);
      offset = r + 80;
    }
    if (offset + 48 <= conditionEnd) {
      trace.short2TRL = in.pair(offset);
      trace.open2TRC = in.pair(offset + 16);
      trace.load2TRC = in.pair(offset + 32);
      offset += 48;
    } else {
      trace.short2TRL = trace.shortRL;
      trace.open2TRC = trace.openRC;
      trace.load2TRC = trace.loadRC;
    }
    // Refuses a condition whose end lies before its own fixed part; so far conditionEnd was
    // compared only with zero and the trace end.
    if (offset > conditionEnd) failBlob("Illegal trace condition end address.");

    auto const points = in.get<std::uint32_t>(conditionEnd);
    auto const recordSize = in.get<std::uint32_t>(conditionEnd + 4);
    // A record holds at least the frequency and the four 4-terminal lists.
    if (recordSize < 72) failBlob("Illegal length of calibration blob.");
    offset = conditionEnd + 8;
    in.need(offset, std::size_t{points} * recordSize);
    // In an internal set, a trace whose first current range is below 1.1e-6, such as 1e-06 or
    // 1e-07, gets 800 + 0i in short2PtData at each point instead of the stored value.
    bool const internalLowRange = header.mode == ImpedanceCalibMode::internal && lowestRange;
    // Steps by the stored record size, so bytes behind the six known lists are skipped. 72 bytes
    // hold the frequency and four lists, 88 add short2PtData and 104 add load2PtData.
    for (std::uint32_t k = 0; k < points; ++k, offset += recordSize) {
      trace.frequency.push_back(in.get<double>(offset));
      trace.shortData.push_back(in.complex(offset + 8));
      trace.openData.push_back(in.complex(offset + 24));
      trace.loadData.push_back(in.complex(offset + 40));
      trace.commonModeData.push_back(in.complex(offset + 56));
      if (recordSize >= 88) trace.short2PtData.push_back(internalLowRange ? 800.0 : in.complex(offset + 72));
      if (recordSize >= 104) trace.load2PtData.push_back(in.complex(offset + 88));
    }
    if (offset > end) failBlob("Illegal trace end address.");

    // A refused trace is dropped without an exception, and the reading goes on. The first trace
    // kept sets the header's inputs, so first is taken before push_back; a later one with other
    // inputs is logged but stays in the set.
    if (checkCalibTrace(trace)) {
      bool const first = traces.empty();
      traces.push_back(std::move(trace));
      auto& kept = traces.back();
      kept.precalc();
      if (first) {
        header.currentInput = kept.currentChannel;
        header.voltageInput = kept.voltageChannel;
      } else if (kept.currentChannel != header.currentInput || kept.voltageChannel != header.voltageInput) {
        TOLVA_LOG(error) << "Current or voltage input differs between calibration traces.";
      }
    }
    block = end;
  }
}

}  // namespace tolva
