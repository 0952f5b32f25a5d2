// The MAT records of single values, chunk headers, continuity states and the
// chunks of every sample type.

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "base/utils/never_destroyed.h"
#include "files/mat/mat_interface.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {

namespace {

using Ptr = MATBase::Ptr_t;

template <std::size_t N>
std::shared_ptr<MATStruct> makeStruct(std::string const& name, std::size_t columns, char const* (&names)[N]) {
  return makeElement<MATStruct>(name, 1, columns, N, names);
}

template <class T>
Ptr makeArray(std::size_t rows, std::size_t columns, MATArrayType_enum arrayClass, std::vector<T>& values) {
  return makeElement<MATArray<T>>("", rows, columns, arrayClass, values);
}

template <class T>
Ptr rowArray(MATArrayType_enum arrayClass, std::vector<T>& values) {
  return makeArray(1, values.size(), arrayClass, values);
}

ChunkHeader const& headerOf(std::shared_ptr<ChunkHeader> const& header) {
  static ChunkHeader const& zero = neverDestroyed<ChunkHeader>();
  return header ? *header : zero;
}

template <class V, class S, class Get>
Ptr sampleRow(std::vector<S> const& samples, MATArrayType_enum arrayClass, Get get) {
  std::vector<V> values;
  values.reserve(samples.size());
  for (auto const& s : samples) values.push_back(get(s));
  return rowArray(arrayClass, values);
}

template <class T, std::size_t N>
Ptr fourValues(MATArrayType_enum arrayClass, std::array<T, N> const& source) {
  std::vector<T> values(source.begin(), source.end());
  return rowArray(arrayClass, values);
}

Ptr scalar(double v) { return MATInterface(v).element; }
Ptr scalar(std::uint64_t v) { return MATInterface(v).element; }
Ptr scalar(std::uint32_t v) { return MATInterface(v).element; }
Ptr scalar(std::uint8_t v) { return MATInterface(v).element; }

// The samples of one scope shot as rows x columns: one column per channel
// when the channels are held one after the other, one per instant otherwise.
template <class V, class Source>
Ptr scopeMatrix(CoreScopeWave const& wave, Source const& source, MATArrayType_enum arrayClass) {
  std::uint64_t const count = wave.isComplete() ? wave.totalsamples : wave.samplecount;
  std::uint64_t const channels = wave.enabledchannels;
  std::uint64_t rows = wave.isNonInterleaved() ? count : channels;
  std::uint64_t columns = wave.isNonInterleaved() ? channels : count;
  std::vector<V> values(source.begin(), source.end());
  if ((columns != 0 && rows > std::numeric_limits<std::uint64_t>::max() / columns) ||
      rows * columns != values.size()) {
    TOLVA_LOG(warning) << "Scope wave of " << static_cast<std::uint64_t>(values.size())
                       << " samples does not fill " << rows << " x " << columns << "; it is saved as 1 x "
                       << static_cast<std::uint64_t>(values.size()) << ".";
    rows = 1;
    columns = values.size();
  }
  return makeArray(rows, columns, arrayClass, values);
}

char const* chunkHeaderNames[] = {
    "systemtime",    "createdtimestamp", "changedtimestamp", "flags",          "moduleFlags",   "chunksizebytes",
    "name",          "status",           "groupindex",       "color",          "activerow",     "triggernumber",
    "gridrows",      "gridcols",         "gridmode",         "gridoperation",  "griddirection", "gridrepetitions",
    "gridcoldelta",  "gridcoloffset",    "gridrowdelta",     "gridrowoffset",  "bandwidth",     "center",
    "nenbw"};

char const* continuousTimeNames[] = {"trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp",
                                     "mindelta"};

// Per-wave records of named signals: the fixed fields, then the first wave's
// signals by name. Every wave's signals are stored under their own names.
class SignalFields {
 public:
  SignalFields(std::vector<std::string> names, std::size_t fixedCount)
      : names_(std::move(names)), fixed_(fixedCount) {}

  template <class Map>
  void addNames(Map const& signals) {
    for (auto const& entry : signals) names_.push_back(entry.first);
  }

  std::vector<std::string> const& names() const { return names_; }

  template <class V, class Map>
  void store(MATStruct& record, std::size_t column, Map const& signals, MATArrayType_enum arrayClass) const {
    for (auto const& [name, values] : signals) {
      std::size_t const field = find(name, column);
      std::vector<V> copy(values.begin(), values.end());
      record.addElement(0, column, field, rowArray(arrayClass, copy));
    }
  }

 private:
  std::size_t find(std::string const& name, std::size_t column) const {
    for (std::size_t i = fixed_; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    throw std::out_of_range("Signal '" + name + "' of wave " + std::to_string(column) +
                            " is not among the signals of the chunk's first wave.");
  }

  std::vector<std::string> names_;
  std::size_t fixed_;
};

}  // namespace

// --- single values -------------------------------------------------------------

MATInterface::MATInterface(double value) {
  std::vector<double> values{value};
  element = makeArray(1, 1, mxDOUBLE_CLASS, values);
}

MATInterface::MATInterface(std::uint64_t value) {
  std::vector<std::uint64_t> values{value};
  element = makeArray(1, 1, mxUINT64_CLASS, values);
}

MATInterface::MATInterface(std::uint32_t value) : element(makeElement<MATArray<std::uint32_t>>("", value)) {}

MATInterface::MATInterface(std::uint8_t value) : element(makeElement<MATArray<std::uint8_t>>("", value)) {}

MATInterface::MATInterface(bool value) : element(makeElement<MATLogicArray<bool>>("", value)) {}

MATInterface::MATInterface(std::string const& text) : element(makeElement<MATString>("", text)) {}

// --- chunk header and continuity ---------------------------------------------------

MATInterface::MATInterface(ChunkHeader const& h) {
  auto record = makeStruct("", 1, chunkHeaderNames);
  Ptr const fields[] = {scalar(h.systemTime),
                        scalar(h.createdTimestamp),
                        scalar(h.changedTimestamp),
                        scalar(h.flags),
                        scalar(h.moduleFlags),
                        scalar(h.chunkSizeBytes),
                        MATInterface(xmlUnescapeCopy(h.name)).element,
                        scalar(h.status),
                        scalar(h.groupIndex),
                        scalar(h.color),
                        scalar(h.activeRow),
                        scalar(h.triggerNumber),
                        scalar(h.gridRows),
                        scalar(h.gridCols),
                        scalar(h.gridMode),
                        scalar(h.gridOperation),
                        scalar(h.gridDirection),
                        scalar(h.gridRepetitions),
                        scalar(h.gridColDelta),
                        scalar(h.gridColOffset),
                        scalar(h.gridRowDelta),
                        scalar(h.gridRowOffset),
                        scalar(h.bandwidth),
                        scalar(h.center),
                        scalar(h.nenbw)};
  for (std::size_t i = 0; i < std::size(fields); ++i) record->addElement(0, 0, i, fields[i]);
  element = record;
}

MATInterface::MATInterface(ContinuousTime const& t) {
  auto record = makeStruct("", 1, continuousTimeNames);
  record->addElement(0, 0, 0, scalar(t.trigger));
  record->addElement(0, 0, 1, MATInterface(t.dataLoss).element);
  record->addElement(0, 0, 2, MATInterface(t.blockLoss).element);
  record->addElement(0, 0, 3, MATInterface(t.rateChange).element);
  record->addElement(0, 0, 4, MATInterface(t.invalidTimestamp).element);
  record->addElement(0, 0, 5, scalar(t.minDelta));
  element = record;
  if (t.dataLoss) TOLVA_LOG(warning) << "Data loss detected. Check data loss indicators.";
  if (t.invalidTimestamp) TOLVA_LOG(warning) << "Timestamp delta detected. Timestamp data may be invalid.";
}

namespace {
Ptr textBytes(std::string const& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return rowArray(mxUINT8_CLASS, bytes);
}
}  // namespace

MATInterface::MATInterface(QxDataChunk<CoreString> const& chunk, bool) {
  static char const* names[] = {"timestamp", "value"};
  std::size_t const n = chunk.data.size();
  auto stamps = makeElement<MATCell>("", 1, n);
  auto texts = makeElement<MATCell>("", 1, n);
  for (std::size_t i = 0; i < n; ++i) {
    stamps->setCell(i, scalar(chunk.data[i].timestamp));
    texts->setCell(i, textBytes(chunk.data[i].value));
  }
  auto record = makeStruct("", 1, names);
  record->addElement(0, 0, 0, stamps);
  record->addElement(0, 0, 1, texts);
  element = record;
}

MATInterface::MATInterface(QxDataChunk<std::string> const& chunk, bool) {
  auto cell = makeElement<MATCell>("", 1, chunk.data.size());
  for (std::size_t i = 0; i < chunk.data.size(); ++i) cell->setCell(i, textBytes(chunk.data[i]));
  element = cell;
}

MATInterface::MATInterface(QxDataChunk<CorePwaWave> const& chunk, bool) {
  static char const* names[] = {"timestamp", "samplecount", "inputselect", "oscelect",    "harmonic",
                                "frequency", "type",        "mode",        "overflow",    "commensurable",
                                "binphase",  "x",           "y",           "countbin"};
  auto record = makeStruct("", chunk.data.size(), names);
  for (std::size_t w = 0; w < chunk.data.size(); ++w) {
    CorePwaWave const& wave = chunk.data[w];
    record->addElement(0, w, 0, scalar(wave.timestamp));
    record->addElement(0, w, 1, scalar(wave.sampleCount));
    record->addElement(0, w, 2, scalar(wave.inputSelect));
    record->addElement(0, w, 3, scalar(wave.oscSelect));
    record->addElement(0, w, 4, scalar(wave.harmonic));
    record->addElement(0, w, 5, scalar(wave.frequency));
    record->addElement(0, w, 6, scalar(wave.type));
    record->addElement(0, w, 7, scalar(wave.mode));
    record->addElement(0, w, 8, scalar(wave.overflow));
    record->addElement(0, w, 9, scalar(wave.commensurable));
    record->addElement(0, w, 10, sampleRow<double>(wave.bins, mxDOUBLE_CLASS, [](auto const& b) { return b.binPhase; }));
    record->addElement(0, w, 11, sampleRow<double>(wave.bins, mxDOUBLE_CLASS, [](auto const& b) { return b.x; }));
    record->addElement(0, w, 12, sampleRow<double>(wave.bins, mxDOUBLE_CLASS, [](auto const& b) { return b.y; }));
    record->addElement(0, w, 13,
                       sampleRow<std::uint32_t>(wave.bins, mxUINT32_CLASS, [](auto const& b) { return b.countBin; }));
  }
  element = record;
}

// --- waves and records ---------------------------------------------------------------

MATInterface::MATInterface(QxDataChunk<CoreScopeWave> const& chunk, bool timestamped) {
  if (!timestamped) {
    static char const* names[] = {"dt", "scopechannel", "triggerchannel", "bwlimit", "wave"};
    auto record = makeStruct("", chunk.data.size(), names);
    for (std::size_t w = 0; w < chunk.data.size(); ++w) {
      CoreScopeWave const& wave = chunk.data[w];
      record->addElement(0, w, 0, scalar(wave.dt));
      record->addElement(0, w, 1, scalar(wave.channelinput[0]));
      record->addElement(0, w, 2, scalar(wave.triggerinput));
      record->addElement(0, w, 3, scalar(wave.channelbwlimit[0]));
      std::vector<std::int16_t> samples(wave.int16Data.begin(), wave.int16Data.end());
      record->addElement(0, w, 4, rowArray(mxINT16_CLASS, samples));
    }
    element = record;
    return;
  }
  static char const* names[] = {"header",        "wave",           "timestamp",      "triggertimestamp",
                                "dt",            "channelenable",  "channelinput",   "triggerenable",
                                "triggerinput",  "channelbwlimit", "channelmath",    "channelscaling",
                                "sequencenumber", "segmentnumber", "blocknumber",    "totalsamples",
                                "datatransfermode", "blockmarker", "flags",          "sampleformat"};
  auto record = makeStruct("", chunk.data.size(), names);
  Ptr const header = chunk.data.empty() ? Ptr() : MATInterface(headerOf(chunk.header)).element;
  for (std::size_t w = 0; w < chunk.data.size(); ++w) {
    CoreScopeWave const& wave = chunk.data[w];
    Ptr samples;
    switch (wave.typeMaskedSampleFormat()) {
      case 0: samples = scopeMatrix<std::int16_t>(wave, wave.int16Data, mxINT16_CLASS); break;
      case 1: samples = scopeMatrix<std::int32_t>(wave, wave.int32Data, mxINT32_CLASS); break;
      case 2: samples = scopeMatrix<double>(wave, wave.floatData, mxDOUBLE_CLASS); break;
      default:
        BOOST_THROW_EXCEPTION(
            Exception("Not supported scope sample format " + std::to_string(unsigned{wave.sampleformat})));
    }
    record->addElement(0, w, 0, header);
    record->addElement(0, w, 1, samples);
    record->addElement(0, w, 2, scalar(wave.timestamp));
    record->addElement(0, w, 3, scalar(wave.triggertimestamp));
    record->addElement(0, w, 4, scalar(wave.dt));
    record->addElement(0, w, 5, fourValues(mxUINT8_CLASS, wave.channelenable));
    record->addElement(0, w, 6, fourValues(mxUINT8_CLASS, wave.channelinput));
    record->addElement(0, w, 7, scalar(wave.triggerenable));
    record->addElement(0, w, 8, scalar(wave.triggerinput));
    record->addElement(0, w, 9, fourValues(mxUINT8_CLASS, wave.channelbwlimit));
    record->addElement(0, w, 10, fourValues(mxUINT8_CLASS, wave.channelmath));
    record->addElement(0, w, 11, fourValues(mxSINGLE_CLASS, wave.channelscaling));
    record->addElement(0, w, 12, scalar(wave.sequencenumber));
    record->addElement(0, w, 13, scalar(wave.segmentnumber));
    record->addElement(0, w, 14, scalar(wave.blocknumber));
    record->addElement(0, w, 15, scalar(wave.totalsamples));
    record->addElement(0, w, 16, scalar(wave.datatransfermode));
    record->addElement(0, w, 17, scalar(wave.blockmarker));
    record->addElement(0, w, 18, scalar(wave.flags));
    record->addElement(0, w, 19, scalar(wave.sampleformat));
  }
  element = record;
}

MATInterface::MATInterface(QxDataChunk<CoreTreeChange> const& chunk, bool) {
  static char const* names[] = {"action", "name"};
  auto record = makeStruct("treechange", chunk.data.size(), names);
  for (std::size_t i = 0; i < chunk.data.size(); ++i) {
    record->addElement(0, i, 0, scalar(chunk.data[i].action));
    record->addElement(0, i, 1, MATInterface(chunk.data[i].name).element);
  }
  element = record;
}

MATInterface::MATInterface(QxDataChunk<CoreSweeperWave> const& chunk, bool) {
  if (chunk.data.empty()) {
    element = makeElement<MATArray<std::uint8_t>>();
    return;
  }
  SignalFields fields({"header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode", "bandwidthmode"},
                      7);
  fields.addNames(chunk.data.front().doubleSignals());
  fields.addNames(chunk.data.front().uint64Signals());
  auto record = makeElement<MATStruct>("", 1, chunk.data.size(), fields.names());
  Ptr const header = MATInterface(headerOf(chunk.header)).element;
  for (std::size_t w = 0; w < chunk.data.size(); ++w) {
    CoreSweeperWave const& wave = chunk.data[w];
    record->addElement(0, w, 0, header);
    record->addElement(0, w, 1, scalar(wave.timestamp()));
    record->addElement(0, w, 2, scalar(wave.header().sampleCount));
    record->addElement(0, w, 3, scalar(wave.header().flags));
    record->addElement(0, w, 4, scalar(wave.header().sampleFormat));
    record->addElement(0, w, 5, scalar(wave.header().sweepMode));
    record->addElement(0, w, 6, scalar(wave.header().bandwidthMode));
    fields.store<double>(*record, w, wave.doubleSignals(), mxDOUBLE_CLASS);
    fields.store<std::uint64_t>(*record, w, wave.uint64Signals(), mxUINT64_CLASS);
  }
  element = record;
}

MATInterface::MATInterface(QxDataChunk<CoreSpectrumWave> const& chunk, bool) {
  if (chunk.data.empty()) {
    element = makeElement<MATArray<std::uint8_t>>();
    return;
  }
  SignalFields fields({"timestamp", "samplecount", "flags", "sampleformat", "spectrummode", "window", "bandwidth",
                       "rate", "center", "resolution", "aliasingreject", "nenbw", "overlap"},
                      13);
  fields.addNames(chunk.data.front().doubleSignals());
  auto record = makeElement<MATStruct>("", 1, chunk.data.size(), fields.names());
  for (std::size_t w = 0; w < chunk.data.size(); ++w) {
    CoreSpectrumWave const& wave = chunk.data[w];
    record->addElement(0, w, 0, scalar(wave.timestamp));
    record->addElement(0, w, 1, scalar(wave.sampleCount));
    record->addElement(0, w, 2, scalar(wave.flags));
    record->addElement(0, w, 3, scalar(wave.sampleFormat));
    record->addElement(0, w, 4, scalar(wave.spectrumMode));
    record->addElement(0, w, 5, scalar(wave.window));
    record->addElement(0, w, 6, scalar(wave.bandwidth));
    record->addElement(0, w, 7, scalar(wave.rate));
    record->addElement(0, w, 8, scalar(wave.center));
    record->addElement(0, w, 9, scalar(wave.resolution));
    record->addElement(0, w, 10, scalar(wave.aliasingReject));
    record->addElement(0, w, 11, scalar(wave.nenbw));
    record->addElement(0, w, 12, scalar(wave.overlap));
    fields.store<double>(*record, w, wave.doubleSignals(), mxDOUBLE_CLASS);
  }
  element = record;
}

MATInterface::MATInterface(QxDataChunk<CoreAdvisorWave> const& chunk, bool) {
  if (chunk.data.empty()) {
    element = makeElement<MATArray<std::uint8_t>>();
    return;
  }
  SignalFields fields({"timestamp", "samplecount", "flags", "sampleformat"}, 4);
  fields.addNames(chunk.data.front().doubleSignals());
  auto record = makeElement<MATStruct>("", 1, chunk.data.size(), fields.names());
  for (std::size_t w = 0; w < chunk.data.size(); ++w) {
    CoreAdvisorWave const& wave = chunk.data[w];
    record->addElement(0, w, 0, scalar(wave.timestamp));
    record->addElement(0, w, 1, scalar(wave.sampleCount));
    record->addElement(0, w, 2, scalar(wave.flags));
    record->addElement(0, w, 3, scalar(wave.sampleFormat));
    fields.store<double>(*record, w, wave.doubleSignals(), mxDOUBLE_CLASS);
  }
  element = record;
}

MATInterface::MATInterface(QxDataChunk<CoreAsyncReply> const& chunk, bool) {
  static char const* names[] = {"timestamp", "sampletimestamp", "command", "resultcode", "tag"};
  auto record = makeStruct("asyncreply", chunk.data.size(), names);
  for (std::size_t i = 0; i < chunk.data.size(); ++i) {
    CoreAsyncReply const& reply = chunk.data[i];
    record->addElement(0, i, 0, scalar(reply.timestamp));
    record->addElement(0, i, 1, scalar(reply.sampletimestamp));
    record->addElement(0, i, 2, scalar(std::uint32_t{static_cast<std::uint16_t>(reply.command)}));
    record->addElement(0, i, 3, scalar(static_cast<std::uint32_t>(reply.resultcode)));
    record->addElement(0, i, 4, scalar(reply.tag));
  }
  element = record;
}

MATInterface::MATInterface(QxDataChunk<CoreVectorData> const& chunk, bool) {
  static char const* names[] = {"timestamp", "flags", "value"};
  static std::vector<std::uint8_t> const& noBytes = neverDestroyed<std::vector<std::uint8_t>>();
  auto record = makeStruct("vectordata", chunk.data.size(), names);
  for (std::size_t i = 0; i < chunk.data.size(); ++i) {
    CoreVectorData const& vector = chunk.data[i];
    record->addElement(0, i, 0, scalar(vector.timestamp));
    record->addElement(0, i, 1, scalar(vector.flags));
    Ptr value;
    auto const& bytes = vector.vectorData();
    dispatchOnVectorType(vector.elementType, VectorToMatlabDispatcher{&value, bytes ? bytes.get() : &noBytes});
    record->addElement(0, i, 2, value);
  }
  element = record;
}

// --- vector payloads -------------------------------------------------------------------

namespace {

template <class T>
std::vector<T> readElements(std::vector<std::uint8_t> const& bytes) {
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

template <class T>
constexpr MATArrayType_enum classOf() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return mxUINT8_CLASS;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return mxUINT16_CLASS;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return mxUINT32_CLASS;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return mxUINT64_CLASS;
  else if constexpr (std::is_same_v<T, float>) return mxSINGLE_CLASS;
  else return mxDOUBLE_CLASS;
}

template <class T>
Ptr vectorArray(std::vector<std::uint8_t> const& bytes) {
  auto values = readElements<T>(bytes);
  if (values.empty()) return makeElement<MATArray<std::uint8_t>>();
  return rowArray(classOf<T>(), values);
}

}  // namespace

void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<unsigned char>) const {
  *destination = vectorArray<std::uint8_t>(*source);
}

void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<char>) const {
  *destination = MATInterface(std::string(source->begin(), source->end())).element;
}

template <class T>
void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<T>) const {
  *destination = vectorArray<T>(*source);
}

template <class T>
void MATInterface::VectorToMatlabDispatcher::applyComplex() const {
  auto const pairs = readElements<T>(*source);
  std::size_t const n = pairs.size() / 2;
  if (n == 0) {
    *destination = makeElement<MATArray<std::uint8_t>>();
    return;
  }
  std::vector<T> re(n);
  std::vector<T> im(n);
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = pairs[2 * i];
    im[i] = pairs[2 * i + 1];
  }
  *destination = makeElement<MATArray<T>>("", 1, n, classOf<T>(), re, im);
}

void MATInterface::VectorToMatlabDispatcher::invalid(QXVectorElementType_enum) const {
  *destination = makeElement<MATArray<std::uint8_t>>();
}

template void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<unsigned short>) const;
template void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<unsigned int>) const;
template void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<unsigned long>) const;
template void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<float>) const;
template void MATInterface::VectorToMatlabDispatcher::apply(VectorTypeTag<double>) const;
template void MATInterface::VectorToMatlabDispatcher::applyComplex<float>() const;
template void MATInterface::VectorToMatlabDispatcher::applyComplex<double>() const;

}  // namespace tolva
