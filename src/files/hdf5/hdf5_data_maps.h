/*
 * Translates chunks of samples into maps from dataset name to values, by one getDataAsMap overload
 * per sample type. The node writer calls the overload once for each element type V, and `if
 * constexpr` leaves in only the fields stored as that type, so a sample's datasets are spread over
 * several calls. Per-sample types fill their vectors through column and columns, which draw on the
 * spare map by way of entry. Waves and vectors read only the first item of the chunk and leave the
 * spare map alone.
 */
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "files/hdf5/hdf5_file_creator.h"
#include "files/hdf5/hdf5_variable_names.h"
#include "nodes/qx_data.h"
#include "nodes/qx_data_chunk.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/vector_data_conversion.h"

// What each sample type stores in its node group: for one chunk and one
// element type V, the map from dataset name to the values of that field, one
// element per sample in sample order. Waves, module results and vectors store
// their chunk's first item, each field as long as it is. A pair of sample type
// and element type without fields gives an empty map. Given `spare`, the
// per-sample columns take the vectors of their names from there (the writer
// gives back what it wrote), so that a run of saves reuses its memory.
namespace tolva {

namespace hdf5detail {

using variableNames::HDF5;

// The entry `name` of `map`: the vector of that name in `spare` when there is
// one, with its memory and its old values until they are overwritten, else a
// new empty one. A map filled this way writes into memory already in use
// rather than into fresh pages.
template <class V>
std::vector<V>& entry(HDF5DataMap<V>& map, HDF5DataMap<V>* spare, std::string const& name) {
  // Extracting moves the whole map node, so neither the name nor the values are copied. The name
  // is then gone from `spare`, and the caller must set the size and overwrite the old values.
  if (spare != nullptr) {
    if (auto node = spare->extract(name)) return map.insert(std::move(node)).position->second;
  }
  return map[name];
}

// The field of every sample of the chunk, converted to V, into `out` (of the
// chunk's size).
template <class V, class T, class F>
void column(std::vector<V>& out, QxDataChunk<T> const& chunk, F field) {
  std::size_t const n = chunk.data.size();
  // Resizing a recycled vector to the size it already has touches no element, and a smaller size
  // keeps its memory.
  out.resize(n);
  V* values = out.data();
  // std::invoke accepts a pointer to member as well as a lambda, so callers can pass &S::x or a
  // conversion of their own.
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<V>(std::invoke(field, chunk.data[i]));
}

// Several fields of every sample, each into its entry of `map`, in one pass
// over the samples (a field at a time would read them once per field).
template <class V, class T, class... Fields>
void columns(HDF5DataMap<V>& map, HDF5DataMap<V>* spare, QxDataChunk<T> const& chunk,
             std::pair<std::string const&, Fields>... fields) {
  // At least one field is needed, as `out` has one pointer per field. The names must differ: two
  // fields of the same name would write to one vector.
  std::size_t const n = chunk.data.size();
  // Within each element the comma runs entry and resize first and takes the data pointer
  // afterwards, because resizing can move the memory. The pointers stay valid while further names
  // are added, since a container with extract() keeps its elements in separate nodes.
  V* out[] = {(entry(map, spare, fields.first).resize(n), map[fields.first].data())...};
  for (std::size_t i = 0; i < n; ++i) {
    T const& sample = chunk.data[i];
    // Starts again at 0 for each sample. The fold runs from left to right, in the order in which
    // `out` was filled: for a demodulator sample, x goes to out[0][i], y to out[1][i] and
    // frequency to out[2][i].
    std::size_t k = 0;
    ((out[k++][i] = static_cast<V>(std::invoke(fields.second, sample))), ...);
  }
}

// Makes the exact pair type that columns deduces from; std::make_pair would copy the string and
// not match. The pair only refers to the name, so the names object must live until columns
// returns.
template <class Field>
std::pair<std::string const&, Field> to(std::string const& name, Field field) {
  return {name, field};
}

// Converts element by element, so the source may hold another type than V.
template <class V, class A>
std::vector<V> asVector(A const& values) {
  return std::vector<V>(values.begin(), values.end());
}

// The braces make a vector with one element: the value 5 gives {5}, not five elements.
template <class V, class S>
std::vector<V> one(S value) {
  return {static_cast<V>(value)};
}

template <class A, class B>
inline constexpr bool is = std::is_same_v<A, B>;

}  // namespace hdf5detail

// The creation timestamps of a chunked node's chunks in chunk order; {0} for a
// node that is not chunked.
template <class T>
std::vector<std::uint64_t> getTimeStampsOfNode(QxData<T> const& node) {
  // One entry gives such a node a single timestamp, however many chunks it has.
  if (!node.isChunked()) return {0};
  std::vector<std::uint64_t> timestamps;
  // A missing chunk or header gives 0 instead of being skipped, so that entry i still belongs to
  // chunk i.
  for (auto const& chunk : node) timestamps.push_back(chunk && chunk->header ? chunk->header->createdTimestamp : 0);
  return timestamps;
}

// The unnamed V argument only selects the element type; its value is not used. The other overloads
// follow the same pattern, and callers without recycled memory leave out `spare`.
template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreDemodSample> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  // Held in a local because the pairs below refer to its strings.
  variableNames::qxDemodSampleNames<HDF5> const n;
  HDF5DataMap<V> map;
  using S = CoreDemodSample;
  if constexpr (is<V, double>) {
    // Six fields are filled in one pass over the samples.
    columns(map, spare, chunk, to(n.x, &S::x), to(n.y, &S::y), to(n.frequency, &S::frequency), to(n.phase, &S::phase),
            to(n.auxin0, &S::auxin0), to(n.auxin1, &S::auxin1));
  } else if constexpr (is<V, unsigned long>) {
    // The dio and trigger values are widened to the type of the timestamp, so all three come from
    // the same call.
    columns(map, spare, chunk, to(n.timestamp, &S::timestamp), to(n.dio, &S::dio), to(n.trigger, &S::trigger));
  }
  return map;
}

// The timestamps and the texts have different element types, so they come from two separate calls,
// each of which leaves the other field out.
template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreString> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreStringNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreString::timestamp);
  } else if constexpr (is<V, std::string>) {
    column(entry(map, spare, n.value), chunk, &CoreString::value);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<std::string> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  HDF5DataMap<V> map;
  if constexpr (hdf5detail::is<V, std::string>) {
    // The samples are already of type V and are copied as a whole. The assignment can reuse the
    // memory of a recycled vector. The temporary names object lives until the end of the
    // statement, which is as long as entry needs the name.
    hdf5detail::entry(map, spare, variableNames::PlainValueNames<variableNames::HDF5>{}.value) = chunk.data;
  }
  return map;
}

// The visitor passes chunks of std::uint64_t here, so this relies on that being unsigned long, as
// on 64-bit Linux.
template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<unsigned long> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  HDF5DataMap<V> map;
  if constexpr (hdf5detail::is<V, unsigned long>) {
    hdf5detail::entry(map, spare, variableNames::PlainValueNames<variableNames::HDF5>{}.value) = chunk.data;
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreInteger> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreIntegerNames<HDF5> const n;
  HDF5DataMap<V> map;
  // The timestamp is unsigned and the value signed, so the value is stored by the call for long
  // and keeps its sign.
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreInteger::timestamp);
  } else if constexpr (is<V, long>) {
    column(entry(map, spare, n.value), chunk, &CoreInteger::value);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreDouble> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreDoubleNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, double>) {
    column(entry(map, spare, n.value), chunk, &CoreDouble::value);
  } else if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreDouble::timestamp);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreComplex> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreComplexNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreComplex::timestamp);
  } else if constexpr (is<V, std::complex<double>>) {
    // The real and imaginary parts are two members, so a lambda joins them into one complex
    // element per sample.
    column(entry(map, spare, n.value), chunk,
           [](CoreComplex const& s) { return std::complex<double>(s.real, s.imag); });
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreAuxInSample> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreAuxInSampleNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreAuxInSample::timestamp);
  } else if constexpr (is<V, double>) {
    // Each column is a pass of its own over the samples, unlike the single pass of columns.
    column(entry(map, spare, n.ch0), chunk, &CoreAuxInSample::ch0);
    column(entry(map, spare, n.ch1), chunk, &CoreAuxInSample::ch1);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreDioSample> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreDioSampleNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreDioSample::timestamp);
  } else if constexpr (is<V, unsigned int>) {
    column(entry(map, spare, n.bits), chunk, &CoreDioSample::bits);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CorePwaWave> const& chunk, V, HDF5DataMap<V>* = nullptr) {
  using namespace hdf5detail;
  variableNames::CorePwaWaveNames<HDF5> const n;
  HDF5DataMap<V> map;
  // Must come before front(), which is undefined on an empty vector. The other overloads that use
  // the first item begin with the same test.
  if (chunk.data.empty()) return map;
  CorePwaWave const& w = chunk.data.front();
  // Collects one field of all bins, in bin order. The field is a pointer to member, converted to V
  // like the values in column.
  auto bins = [&](auto field) {
    std::vector<V> values;
    values.reserve(w.bins.size());
    for (auto const& bin : w.bins) values.push_back(static_cast<V>(std::invoke(field, bin)));
    return values;
  };
// The included list applies this macro to the header fields, and the `if constexpr` keeps those
// whose type is V. Each becomes a dataset of one element.
#define TOLVA_PWA_FIELD(member, name, Type) \
  if constexpr (is<V, Type>) map[n.name] = one<V>(w.member);
#include "nodes/samples/wave_header_fields.def"
  // These columns are as long as the list of bins: a wave of 1024 bins gives "countbin" 1024
  // elements, next to header fields of one.
  if constexpr (is<V, unsigned int>) {
    map[n.countbin] = bins(&CorePwaSample::countBin);
  } else if constexpr (is<V, double>) {
    map[n.binphase] = bins(&CorePwaSample::binPhase);
    map[n.x] = bins(&CorePwaSample::x);
    map[n.y] = bins(&CorePwaSample::y);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreScopeWave> const& chunk, V, HDF5DataMap<V>* = nullptr) {
  using namespace hdf5detail;
  variableNames::qxScopeWaveNames<HDF5> const n;
  HDF5DataMap<V> map;
  if (chunk.data.empty()) return map;
  CoreScopeWave const& w = chunk.data.front();
// Here the member's name also selects the dataset name, so the macro needs no separate name
// argument.
#define TOLVA_SCOPE_FIELD(member, Type) \
  if constexpr (is<V, Type>) map[n.member] = one<V>(w.member);
#define TOLVA_SCOPE_FILE_FIELD(member, Type) TOLVA_SCOPE_FIELD(member, Type)
// An array member becomes a dataset as long as the array, not a single element.
#define TOLVA_SCOPE_ARRAY(member, Type) \
  if constexpr (is<V, Type>) map[n.member] = asVector<V>(w.member);
#include "nodes/samples/wave_header_fields.def"
  // The samples are stored in the type they were recorded in. All three types use the same dataset
  // name, so an empty vector must add no entry: with only int16Data filled, the call for short
  // supplies the wave and those for float and int leave it out.
  if constexpr (is<V, float>) {
    if (!w.floatData.empty()) map[n.wave] = asVector<V>(w.floatData);
  } else if constexpr (is<V, short>) {
    if (!w.int16Data.empty()) map[n.wave] = asVector<V>(w.int16Data);
  } else if constexpr (is<V, int>) {
    if (!w.int32Data.empty()) map[n.wave] = asVector<V>(w.int32Data);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreTreeChange> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreTreeChangeNames<HDF5> const n;
  HDF5DataMap<V> map;
  // Three element types, three calls: the timestamp, the action and the name of a change end up in
  // separate maps.
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreTreeChange::timestamp);
  } else if constexpr (is<V, unsigned int>) {
    column(entry(map, spare, n.action), chunk, &CoreTreeChange::action);
  } else if constexpr (is<V, std::string>) {
    column(entry(map, spare, n.name), chunk, &CoreTreeChange::name);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreSweeperWave> const& chunk, V, HDF5DataMap<V>* = nullptr) {
  HDF5DataMap<V> map;
  if (chunk.data.empty()) return map;
  CoreSweeperWave const& w = chunk.data.front();
  if constexpr (hdf5detail::is<V, double>) {
    // The wave delivers its signals as a finished map from name to values, so the dataset names
    // come from the data and not from a names class.
    map = w.doubleSignals();
  } else if constexpr (hdf5detail::is<V, unsigned long>) {
    map = w.uint64Signals();
    // Has to follow the assignment above, which replaces the whole map. A signal called
    // "timestamp" would be overwritten by the wave's own timestamp.
    map["timestamp"] = {w.timestamp()};
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreSpectrumWave> const& chunk, V, HDF5DataMap<V>* = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreSpectrumWaveNames<HDF5> const n;
  HDF5DataMap<V> map;
  if (chunk.data.empty()) return map;
  CoreSpectrumWave const& w = chunk.data.front();
  if constexpr (is<V, double>) map = w.doubleSignals();
  // After the signals: the header fields keep their names should a signal share one.
#define TOLVA_SPECTRUM_FIELD(member, name, Type, offset) \
  if constexpr (is<V, Type>) map[n.name] = one<V>(w.member);
#include "nodes/samples/wave_header_fields.def"
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreAdvisorWave> const& chunk, V, HDF5DataMap<V>* = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreAdvisorWaveNames<HDF5> const n;
  HDF5DataMap<V> map;
  if (chunk.data.empty()) return map;
  CoreAdvisorWave const& w = chunk.data.front();
  // Assigns the whole map, so it must come before the header fields, which would otherwise be
  // lost. A header field then replaces a signal of the same name.
  if constexpr (is<V, double>) map = w.doubleSignals();
// The offset argument belongs to the shared field list and is not used here.
#define TOLVA_ADVISOR_FIELD(member, name, Type, offset) \
  if constexpr (is<V, Type>) map[n.name] = one<V>(w.member);
#include "nodes/samples/wave_header_fields.def"
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreAsyncReply> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreAsyncReplyNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreAsyncReply::timestamp);
    column(entry(map, spare, n.sampletimestamp), chunk, &CoreAsyncReply::sampletimestamp);
  } else if constexpr (is<V, unsigned int>) {
    column(entry(map, spare, n.command), chunk,
           [](CoreAsyncReply const& r) { return static_cast<unsigned>(r.command); });
    // Stored as an unsigned 32-bit number: a code of -1 would appear as 4294967295.
    column(entry(map, spare, n.resultcode), chunk,
           [](CoreAsyncReply const& r) { return static_cast<std::uint32_t>(r.resultcode); });
    column(entry(map, spare, n.tag), chunk, &CoreAsyncReply::tag);
  }
  return map;
}

// The vector element type code whose records fill the map of V; -1 for none.
template <class V>
constexpr int vectorElementCode() {
  using hdf5detail::is;
  // The result is an int and not the enumeration, so that -1 can mean no match. Of the element
  // types the writer tries, short, int and long have no code here.
  if constexpr (is<V, unsigned char>) return QXVET_UINT8;
  else if constexpr (is<V, unsigned short>) return QXVET_UINT16;
  else if constexpr (is<V, unsigned int>) return QXVET_UINT32;
  else if constexpr (is<V, unsigned long>) return QXVET_UINT64;
  else if constexpr (is<V, float>) return QXVET_FLOAT;
  else if constexpr (is<V, double>) return QXVET_DOUBLE;
  else if constexpr (is<V, std::string>) return QXVET_ASCIIZ;
  else if constexpr (is<V, std::complex<float>>) return QXVET_COMPLEX_FLOAT;
  else if constexpr (is<V, std::complex<double>>) return QXVET_COMPLEX_DOUBLE;
  else return -1;
}

// "vector": the whole payload of the chunk's first record, when the record's
// element type is `code`. A text record is one string: its bytes up to the
// first NUL, as a zero-terminated text ends there.
template <class V>
HDF5DataMap<V> getVectorDataAsMap(QxDataChunk<CoreVectorData> const& chunk, QXVectorElementType_enum code) {
  HDF5DataMap<V> map;
  if (chunk.data.empty()) return map;
  CoreVectorData const& record = chunk.data.front();
  // The writer asks for each element type in turn; only the call whose code matches the record
  // gets past this line, so a vector is stored once, in its own type.
  if (record.elementType != code) return map;
  std::string const& name = variableNames::CoreVectorDataNames<variableNames::HDF5>{}.vector;
  if constexpr (hdf5detail::is<V, std::string>) {
    auto const& bytes = record.vectorData();
    // A record without payload gives an empty text, which is still stored as one string.
    std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    // The bytes "abc", NUL, "xy" give "abc". Without a NUL, find returns npos and substr keeps the
    // whole text. The braces make it a single element.
    map[name] = {text.substr(0, text.find('\0'))};
  } else if constexpr (hdf5detail::is<V, std::complex<float>> || hdf5detail::is<V, std::complex<double>>) {
    // Complex payloads are read by a function of their own; the remaining numeric types go through
    // the dispatcher, which is chosen by the element type code.
    map[name] = getVectorData<V>(record);
  } else {
    map[name] = dispatchOnVectorType(code, CoreVectorData::GetVectorDataDispatcher<V>{record});
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreVectorData> const& chunk, V, HDF5DataMap<V>* = nullptr) {
  // Known at compile time, so for a V without a code the other branch is discarded and
  // getVectorDataAsMap is not instantiated for that type.
  constexpr int code = vectorElementCode<V>();
  if constexpr (code < 0) {
    return {};
  } else {
    return getVectorDataAsMap<V>(chunk, static_cast<QXVectorElementType_enum>(code));
  }
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreImpedanceSample> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::qxImpedanceSampleNames<HDF5> const n;
  HDF5DataMap<V> map;
  using S = CoreImpedanceSample;
  if constexpr (is<V, double>) {
    // Eight fields share one pass over the samples.
    columns(map, spare, chunk, to(n.realz, &S::realz), to(n.imagz, &S::imagz), to(n.frequency, &S::frequency),
            to(n.phase, &S::phase), to(n.param0, &S::param0), to(n.param1, &S::param1), to(n.drive, &S::drive),
            to(n.bias, &S::bias));
  } else if constexpr (is<V, unsigned int>) {
    // The trigger is stored as unsigned int here, while CoreDemodSample stores its trigger as
    // unsigned long; readers of both see different dataset types.
    columns(map, spare, chunk, to(n.flags, &S::flags), to(n.trigger, &S::trigger));
  } else if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreImpedanceSample::timestamp);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreCounterSample> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreCounterSampleNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreCounterSample::timestamp);
  } else if constexpr (is<V, int>) {
    // The counter is signed and so gets a call of its own, apart from the unsigned trigger.
    column(entry(map, spare, n.counter), chunk, &CoreCounterSample::counter);
  } else if constexpr (is<V, unsigned int>) {
    column(entry(map, spare, n.trigger), chunk, &CoreCounterSample::trigger);
  }
  return map;
}

template <class V>
HDF5DataMap<V> getDataAsMap(QxDataChunk<CoreTriggerSample> const& chunk, V, HDF5DataMap<V>* spare = nullptr) {
  using namespace hdf5detail;
  variableNames::CoreTriggerSampleNames<HDF5> const n;
  HDF5DataMap<V> map;
  if constexpr (is<V, unsigned long>) {
    column(entry(map, spare, n.timestamp), chunk, &CoreTriggerSample::timestamp);
    column(entry(map, spare, n.sampletick), chunk, &CoreTriggerSample::sampletick);
  } else if constexpr (is<V, unsigned int>) {
    column(entry(map, spare, n.trigger), chunk, &CoreTriggerSample::trigger);
    // The dataset name and the member differ by an "s": the names class has missedtrigger, the
    // sample missedtriggers.
    column(entry(map, spare, n.missedtrigger), chunk, &CoreTriggerSample::missedtriggers);
    column(entry(map, spare, n.awgtrigger), chunk, &CoreTriggerSample::awgtrigger);
    column(entry(map, spare, n.dio), chunk, &CoreTriggerSample::dio);
    column(entry(map, spare, n.sequenceindex), chunk, &CoreTriggerSample::sequenceindex);
  }
  return map;
}

}  // namespace tolva
