// Test-only extension: builds node containers, chunk headers and exceptions from
// Python descriptions and hands them to the conversions of the Python face, so
// that the tests see exactly what a session result would give.
//
// It links the library behind tolva.core._core and shares that module's binding
// registry (see CMakeLists.txt); its errors module and translator are its own
// and serve only what this module raises.

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "discovery/core_default_device_connectivity.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"
#include "nodes/vector/vector_element.h"
#include "python/array_memory.h"
#include "python/call_arguments.h"
#include "python/numpy_api.h"
#include "python/py_data.h"
#include "python/py_error.h"
#include "python/python_values.h"
#include "python/wavl_compiler.h"
#include "../../support/log_capture.h"

namespace py = pybind11;
using namespace tolva;

namespace tolva {
// Defined in the other source files of this extension and called once each from the module
// initialisation below.
void defineModuleSupport(py::module_& module);
void defineOtlpCollectorSupport(py::module_& module);
}  // namespace tolva

namespace {

// A name that is not listed raises KeyError, so a misspelt field in a test fails instead of
// leaving a default in place unnoticed.
ChunkHeader headerFrom(py::dict const& fields) {
  ChunkHeader header;
  // Set before the loop, so a described "flags" replaces the whole value and does not add bits to
  // it: {"flags": 1} gives 1, not 0x39.
  header.flags = 0x38;
  for (auto const& [key, value] : fields) {
    auto const name = py::cast<std::string>(key);
    if (name == "flags") header.flags = py::cast<std::uint32_t>(value);
    else if (name == "gridrows") header.gridRows = py::cast<std::uint32_t>(value);
    else if (name == "gridcols") header.gridCols = py::cast<std::uint32_t>(value);
    else if (name == "name") header.name = py::cast<std::string>(value);
    else if (name == "systemtime") header.systemTime = py::cast<std::uint64_t>(value);
    else if (name == "nenbw") header.nenbw = py::cast<double>(value);
    else if (name == "triggernumber") header.triggerNumber = py::cast<std::uint64_t>(value);
    else throw py::key_error("unknown header field " + name);
  }
  return header;
}

// Fields left out keep the defaults of ContinuousTime, and as in headerFrom an unknown name raises
// KeyError.
ContinuousTime continuityFrom(py::dict const& fields) {
  ContinuousTime record;
  for (auto const& [key, value] : fields) {
    auto const name = py::cast<std::string>(key);
    if (name == "dataloss") record.dataLoss = py::cast<bool>(value);
    else if (name == "blockloss") record.blockLoss = py::cast<bool>(value);
    else if (name == "ratechange") record.rateChange = py::cast<bool>(value);
    else if (name == "invalidtimestamp") record.invalidTimestamp = py::cast<bool>(value);
    else if (name == "mindelta") record.minDelta = py::cast<std::uint64_t>(value);
    else if (name == "trigger") record.trigger = py::cast<std::uint64_t>(value);
    else throw py::key_error("unknown continuity field " + name);
  }
  return record;
}

// Takes bytes as they are, with zero bytes and sequences that are not UTF-8, so that tests can
// describe strings which a Python str cannot hold. A str arrives as its UTF-8 encoding.
std::string bytesOf(py::handle value) {
  if (PyBytes_Check(value.ptr())) return py::cast<std::string>(py::bytes(py::reinterpret_borrow<py::object>(value)));
  return py::cast<std::string>(value);
}

// One sample of kind T from a tuple of its fields.
template <class T>
T sampleFrom(py::tuple const& f);

// The fields are read by position. A tuple that is too short raises IndexError, surplus items are
// ignored, and a number that does not fit the field's integer type fails the cast instead of
// wrapping.
template <>
CoreDouble sampleFrom(py::tuple const& f) { return {f[0].cast<std::uint64_t>(), f[1].cast<double>()}; }
template <>
CoreInteger sampleFrom(py::tuple const& f) { return {f[0].cast<std::uint64_t>(), f[1].cast<std::int64_t>()}; }
// The value takes two positions, real part and then imaginary part, not one Python complex.
template <>
CoreComplex sampleFrom(py::tuple const& f) {
  return {f[0].cast<std::uint64_t>(), std::complex<double>(f[1].cast<double>(), f[2].cast<double>())};
}
template <>
CoreString sampleFrom(py::tuple const& f) { return {f[0].cast<std::uint64_t>(), bytesOf(f[1])}; }
// The order in the tuple is timestamp, x, y, frequency, phase, dio, trigger, auxin0, auxin1. The
// "demod" nodes and demod_sample both read it, so a change of order affects both.
template <>
CoreDemodSample sampleFrom(py::tuple const& f) {
  CoreDemodSample s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.x = f[1].cast<double>();
  s.y = f[2].cast<double>();
  s.frequency = f[3].cast<double>();
  s.phase = f[4].cast<double>();
  s.dio = f[5].cast<std::uint32_t>();
  s.trigger = f[6].cast<std::uint32_t>();
  s.auxin0 = f[7].cast<double>();
  s.auxin1 = f[8].cast<double>();
  return s;
}
template <>
CoreAuxInSample sampleFrom(py::tuple const& f) {
  CoreAuxInSample s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.ch0 = f[1].cast<double>();
  s.ch1 = f[2].cast<double>();
  return s;
}
template <>
CoreDioSample sampleFrom(py::tuple const& f) {
  CoreDioSample s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.bits = f[1].cast<std::uint32_t>();
  return s;
}
template <>
CoreImpedanceSample sampleFrom(py::tuple const& f) {
  CoreImpedanceSample s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.realz = f[1].cast<double>();
  s.imagz = f[2].cast<double>();
  s.frequency = f[3].cast<double>();
  return s;
}
template <>
CoreCounterSample sampleFrom(py::tuple const& f) {
  CoreCounterSample s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.counter = f[1].cast<std::int32_t>();
  s.trigger = f[2].cast<std::uint32_t>();
  return s;
}
template <>
CoreTriggerSample sampleFrom(py::tuple const& f) {
  CoreTriggerSample s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.sampletick = f[1].cast<std::uint64_t>();
  s.trigger = f[2].cast<std::uint32_t>();
  return s;
}
template <>
CoreTreeChange sampleFrom(py::tuple const& f) {
  CoreTreeChange s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.action = f[1].cast<std::uint32_t>();
  s.name = bytesOf(f[2]);
  return s;
}
template <>
CoreAsyncReply sampleFrom(py::tuple const& f) {
  CoreAsyncReply s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.sampletimestamp = f[1].cast<std::uint64_t>();
  // The command and the result code are cast from plain numbers without a check, so a test can
  // also describe values for which the enums have no name.
  s.command = static_cast<ApiAsyncCommand>(f[2].cast<std::uint16_t>());
  s.resultcode = static_cast<QXResult_enum>(f[3].cast<std::uint32_t>());
  s.tag = f[4].cast<std::uint32_t>();
  return s;
}
template <>
CoreError sampleFrom(py::tuple const& f) {
  CoreError s;
  s.timestamp = f[0].cast<std::uint64_t>();
  s.path = f[1].cast<std::string>();
  s.error.category = f[2].cast<std::string>();
  s.error.code = f[3].cast<std::uint32_t>();
  s.error.message = f[4].cast<std::string>();
  // As with the codes of an asynchronous reply, a number without an enumerator is accepted here.
  s.error.kind = static_cast<ErrorKind>(f[5].cast<std::uint16_t>());
  return s;
}
// This kind and the plain string below carry no timestamp, so their only field is at position 0.
template <>
std::uint64_t sampleFrom(py::tuple const& f) { return f[0].cast<std::uint64_t>(); }
template <>
std::string sampleFrom(py::tuple const& f) { return bytesOf(f[0]); }
template <>
CoreVectorData sampleFrom(py::tuple const& f) {
  // (timestamp, flags, element type, payload bytes)
  auto const payload = bytesOf(f[3]);
  // The payload is copied into the record's own storage, so the Python bytes object need not
  // outlive this call. The element type is set afterwards and is not compared with the payload's
  // length here.
  CoreVectorData record(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  record.timestamp = f[0].cast<std::uint64_t>();
  record.flags = f[1].cast<std::uint8_t>();
  record.elementType = static_cast<QXVectorElementType_enum>(f[2].cast<unsigned>());
  return record;
}

// Waves are described by dicts of their fields; a field left out keeps the
// wave's default.
template <class V>
V fieldOr(py::dict const& d, char const* key, V fallback) {
  // Callers pass the wave's present value as the fallback, so a missing key changes nothing. The
  // type is named at each call and decides the range check: 300 for a std::uint8_t field fails the
  // cast, where a plain conversion would store 44.
  return d.contains(key) ? d[key].cast<V>() : fallback;
}

template <class E, std::size_t N>
void arrayField(py::dict const& d, char const* key, std::array<E, N>& out) {
  // A missing key leaves the array's defaults in place, while a present one must fill the array
  // completely. There is no way to describe only the first few elements.
  if (!d.contains(key)) return;
  auto const values = d[key].cast<std::vector<E>>();
  // Checked before the copy, since std::copy would write past the end of the array when given more
  // than N values. A refused list leaves the array as it was.
  if (values.size() != N) throw py::value_error(std::string(key) + " takes " + std::to_string(N) + " values");
  std::copy(values.begin(), values.end(), out.begin());
}

// Samples from any sequence or buffer, through numpy (so that large waves are
// built without a Python object per sample).
template <class V>
void samplesField(py::dict const& d, char const* key, char const* dtype, V& out) {
  if (!d.contains(key)) return;
  // numpy converts the input to `dtype` and copies it only where type or layout require it. The
  // conversion follows numpy's casting, so 1.7 described as "int16" becomes 1. The dtype must name
  // the element type of V, because the pointer cast below relies on it.
  py::object contiguous = py::module_::import("numpy").attr("ascontiguousarray")(d[key], dtype);
  // `contiguous` and `info` both stay in scope until the samples are copied, which keeps the
  // memory behind `first` valid.
  py::buffer_info const info = py::buffer(contiguous).request();
  auto const* first = static_cast<typename V::value_type const*>(info.ptr);
  // The size counts elements over all dimensions, so an array of shape (2, 3) becomes six samples,
  // row after row. An empty input leaves an empty vector.
  out.assign(first, first + info.size);
}

// "samplecount" is taken from the description and is not derived from the bins, so a test can let
// the two differ.
CorePwaWave pwaFrom(py::dict const& d) {
  CorePwaWave w;
  w.timestamp = fieldOr<std::uint64_t>(d, "timestamp", w.timestamp);
  w.sampleCount = fieldOr<std::uint64_t>(d, "samplecount", w.sampleCount);
  w.frequency = fieldOr<double>(d, "frequency", w.frequency);
  w.inputSelect = fieldOr<std::uint32_t>(d, "inputselect", w.inputSelect);
  w.oscSelect = fieldOr<std::uint32_t>(d, "oscselect", w.oscSelect);
  w.harmonic = fieldOr<std::uint32_t>(d, "harmonic", w.harmonic);
  w.type = fieldOr<std::uint8_t>(d, "type", w.type);
  w.mode = fieldOr<std::uint8_t>(d, "mode", w.mode);
  w.overflow = fieldOr<std::uint8_t>(d, "overflow", w.overflow);
  w.commensurable = fieldOr<std::uint8_t>(d, "commensurable", w.commensurable);
  // bins: [(binphase, x, y, countbin), ...]
  if (d.contains("bins")) {
    // Bins are appended in the order described. Each needs all four fields, unlike the wave
    // itself, whose fields are optional.
    for (auto const& item : d["bins"]) {
      auto const f = item.cast<py::tuple>();
      CorePwaSample bin;
      bin.binPhase = f[0].cast<double>();
      bin.x = f[1].cast<double>();
      bin.y = f[2].cast<double>();
      bin.countBin = f[3].cast<std::uint32_t>();
      w.bins.push_back(bin);
    }
  }
  return w;
}

// Sample count and sample format are independent of the data arrays: describing "int32" samples
// does not set the format, so a description has to give both when the conversion depends on them.
CoreScopeWave scopeFrom(py::dict const& d) {
  CoreScopeWave w;
  w.timestamp = fieldOr<std::uint64_t>(d, "timestamp", w.timestamp);
  w.triggertimestamp = fieldOr<std::uint64_t>(d, "triggertimestamp", w.triggertimestamp);
  w.dt = fieldOr<double>(d, "dt", w.dt);
  w.enabledchannels = fieldOr<std::uint32_t>(d, "channels", w.enabledchannels);
  // The number of values needed comes from the type of the member, so this call and the other
  // arrayField calls follow the wave's declaration without a count of their own.
  arrayField(d, "channelenable", w.channelenable);
  arrayField(d, "channelinput", w.channelinput);
  w.triggerenable = fieldOr<std::uint8_t>(d, "triggerenable", w.triggerenable);
  w.triggerinput = fieldOr<std::uint8_t>(d, "triggerinput", w.triggerinput);
  arrayField(d, "channelbwlimit", w.channelbwlimit);
  arrayField(d, "channelmath", w.channelmath);
  arrayField(d, "channelscaling", w.channelscaling);
  arrayField(d, "channeloffset", w.channeloffset);
  w.sequencenumber = fieldOr<std::uint32_t>(d, "sequencenumber", w.sequencenumber);
  w.segmentnumber = fieldOr<std::uint32_t>(d, "segmentnumber", w.segmentnumber);
  w.blocknumber = fieldOr<std::uint32_t>(d, "blocknumber", w.blocknumber);
  w.totalsamples = fieldOr<std::uint64_t>(d, "totalsamples", w.totalsamples);
  w.datatransfermode = fieldOr<std::uint8_t>(d, "datatransfermode", w.datatransfermode);
  w.blockmarker = fieldOr<std::uint8_t>(d, "blockmarker", w.blockmarker);
  w.flags = fieldOr<std::uint8_t>(d, "flags", w.flags);
  w.sampleformat = fieldOr<std::uint8_t>(d, "sampleformat", w.sampleformat);
  w.samplecount = fieldOr<std::uint32_t>(d, "samplecount", w.samplecount);
  // Each dtype has to match the element type of the vector beside it. More than one of the three
  // may be described, and each then fills its own vector.
  samplesField(d, "int16", "int16", w.int16Data);
  samplesField(d, "int32", "int32", w.int32Data);
  samplesField(d, "float", "float32", w.floatData);
  return w;
}

// {"doubles": {name: [...]}, "uint64s": {name: [...]}}, and the header fields.
// A wave with "sampleformat" is made for that result type, which gives it the
// type's default signals (of "samplecount" elements) besides those described.
CoreSweeperWave sweeperFrom(py::dict const& d) {
  // The steps build on each other: the result type first, then the size, then the timestamp, and
  // the described signals last.
  CoreSweeperWave w;
  if (d.contains("sampleformat")) {
    // Replaces the whole wave, so it has to come before anything else is set. The second argument
    // is 0 because size and timestamp are set for both kinds of wave further down.
    w = CoreSweeperWave(static_cast<CoreSweeperWave::ResultType>(d["sampleformat"].cast<std::uint8_t>()), 0,
                        fieldOr<std::uint8_t>(d, "flags", 0), fieldOr<std::uint8_t>(d, "sweepmode", 0),
                        fieldOr<std::uint8_t>(d, "bandwidthmode", 0));
  } else if (d.contains("flags") || d.contains("sweepmode") || d.contains("bandwidthmode")) {
    // These fields reach the wave only through the constructor above. Without a sampleformat they
    // would be dropped silently, so the description is refused.
    throw py::value_error("sweeper header fields need a sampleformat");
  }
  // Comes before the inserts and so acts only on the signals that the wave already has; the
  // described ones are put in afterwards from their own lists.
  w.resize(fieldOr<unsigned long>(d, "samplecount", 0));
  // Called without a "timestamp" too, and then with 0.
  w.updateTimestamp(fieldOr<unsigned long>(d, "timestamp", 0));
  if (d.contains("doubles")) {
    for (auto const& [name, values] : d["doubles"].cast<py::dict>()) {
      w.insertData(name.cast<std::string>(), values.cast<std::vector<double>>());
    }
  }
  if (d.contains("uint64s")) {
    for (auto const& [name, values] : d["uint64s"].cast<py::dict>()) {
      // Kept apart from "doubles" because the element type of the vector selects the kind of
      // signal: a 64-bit tick above 2^53 would lose digits as a double.
      w.insertData(name.cast<std::string>(), values.cast<std::vector<unsigned long>>());
    }
  }
  return w;
}

// Signals of a spectrum can only be those of the demodulator spectrum type.
CoreSpectrumWave spectrumFrom(py::dict const& d) {
  CoreSpectrumWave w;
  if (d.contains("doubles")) {
    // Replaces the whole wave, so it must come before the scalar fields below, which would
    // otherwise be lost. An empty "doubles" dict is enough to choose this type.
    w = CoreSpectrumWave(CoreSpectrumWave::SPECTRUM_DEMOD, 0);
    for (auto const& [name, values] : d["doubles"].cast<py::dict>()) {
      auto const key = name.cast<std::string>();
      // Asked before doubleSignal is used, so an unknown name gives a ValueError that names the
      // signal.
      if (!w.hasDoubleSignal(key)) throw py::value_error("a spectrum has no signal " + key);
      w.doubleSignal(key) = values.cast<std::vector<double>>();
    }
  }
  // The fallbacks are read from the wave as it is now, so whatever the constructor above has set
  // stays unless the description names the field.
  w.timestamp = fieldOr<std::uint64_t>(d, "timestamp", w.timestamp);
  w.sampleCount = fieldOr<std::uint64_t>(d, "samplecount", w.sampleCount);
  w.flags = fieldOr<std::uint8_t>(d, "flags", w.flags);
  w.sampleFormat = fieldOr<std::uint8_t>(d, "sampleformat", w.sampleFormat);
  w.spectrumMode = fieldOr<std::uint8_t>(d, "spectrummode", w.spectrumMode);
  w.window = fieldOr<std::uint8_t>(d, "window", w.window);
  w.bandwidth = fieldOr<double>(d, "bandwidth", w.bandwidth);
  w.rate = fieldOr<double>(d, "rate", w.rate);
  w.center = fieldOr<double>(d, "center", w.center);
  w.resolution = fieldOr<double>(d, "resolution", w.resolution);
  w.aliasingReject = fieldOr<double>(d, "aliasingreject", w.aliasingReject);
  w.nenbw = fieldOr<double>(d, "nenbw", w.nenbw);
  w.overlap = fieldOr<double>(d, "overlap", w.overlap);
  return w;
}

// An advisor wave always has "grid", "x" and "y"; described signals replace or add to them.
CoreAdvisorWave advisorFrom(py::dict const& d) {
  CoreAdvisorWave w;
  w.timestamp = fieldOr<std::uint64_t>(d, "timestamp", w.timestamp);
  w.sampleCount = fieldOr<std::uint64_t>(d, "samplecount", w.sampleCount);
  w.flags = fieldOr<std::uint8_t>(d, "flags", w.flags);
  w.sampleFormat = fieldOr<std::uint8_t>(d, "sampleformat", w.sampleFormat);
  if (d.contains("doubles")) {
    for (auto const& [name, values] : d["doubles"].cast<py::dict>()) {
      auto const key = name.cast<std::string>();
      // Gives the wave a signal of this name first, so that a new name can be assigned as well as
      // an existing one. The 0.0 does not remain, because the next line replaces the values.
      w.setDoubleVectorsTestOnly(key, 0.0);
      w.doubleSignal(key) = values.cast<std::vector<double>>();
    }
  }
  return w;
}

// A demodulator record as the kernel streams it, of {"ramp": n, "scaling": s,
// "timestamp": t}: an extra header of version 0.2 and n signed (x, y) pairs,
// pair i being (i, -2 i), read with the properties of a VTRLI.
RhvDemodulatorVectorData demodRecordFrom(py::dict const& d) {
  // "ramp" is the one required key; without it the lookup raises KeyError. With 0 the record
  // consists of the extra header alone.
  auto const n = d["ramp"].cast<std::size_t>();
  double const scaling = fieldOr<double>(d, "scaling", 1.0);
  auto const timestamp = fieldOr<std::uint64_t>(d, "timestamp", 1000);
  constexpr std::size_t headerBytes = 56;
  // Each pair takes two 8-byte integers. For n = 3 this is 56 + 48 = 104 bytes, or 13 elements of
  // 8 bytes. Both terms are multiples of 8, so the divisions below leave no remainder.
  std::size_t const bytes = headerBytes + 16 * n;
  // One block for the fixed fields of QXVectorData and the payload that follows them. It starts as
  // zeros, so the header bytes not written below are 0.
  std::vector<std::uint8_t> storage(offsetof(QXVectorData, data) + bytes, 0);
  // A view into `storage`, which must not be resized or destroyed while the frame is in use.
  auto& frame = *reinterpret_cast<QXVectorData*>(storage.data());
  frame.timestamp = timestamp;
  frame.blockElements = static_cast<std::uint32_t>(bytes / 8);
  frame.totalElements = bytes / 8;
  frame.elementType = QXVET_UINT64;
  // The upper 16 bits hold the encoded version and the lower ones the header length in 32-bit
  // words: 56 / 4 = 14.
  frame.extraHeaderInfo = (encodeExtraHeaderVersion(SemVer(0, 2, 0)) << 16) | (headerBytes / 4);
  // Copies as many bytes as the argument's type has, so the type at each call is part of the
  // layout: a plain int in place of a std::int64_t would write 4 bytes instead of 8. memcpy also
  // spares any concern about alignment.
  auto put = [&](std::size_t offset, auto value) { std::memcpy(frame.data + offset, &value, sizeof value); };
  // The extra header, by byte offset from the start of the payload. All four writes end before
  // byte 56, where the pairs begin.
  put(0, timestamp);
  put(8, std::uint32_t{1});
  put(16, static_cast<std::uint32_t>(n));
  put(32, scaling);
  // Pair i starts at byte 56 + 16 i, with y 8 bytes after x. Pair 1 therefore has x = 1 at byte 72
  // and y = -2 at byte 80.
  for (std::size_t i = 0; i < n; ++i) {
    put(headerBytes + 16 * i, static_cast<std::int64_t>(i));
    put(headerBytes + 16 * i + 8, -2 * static_cast<std::int64_t>(i));
  }
  RhvDemodulatorVectorData record;
  // The record may decline the frame, and a test should then fail here with a clear error, not
  // later with an empty result.
  if (!record.updateFrom(frame)) throw py::value_error("demodulator record not taken");
  // Fixed properties take the place of a device, so the converted values depend on the description
  // alone.
  struct Properties final : qxcom::RhvDemodData::PropertiesProvider {
    double getTimeBase() override { return 1.0 / 1.8e9; }
    double getMaxDemodRate() override { return 14.06e6; }
    double getFreqScaling() override { return 1.0; }
    double getCenterFreqStep() override { return 0.0; }
  } properties;
  // Has to follow updateFrom, which gives the record the header that is converted here.
  record.convertExtraHeader(properties);
  return record;
}

// One sample of a node description: a tuple of fields, or a dict for a wave.
template <class T>
T sampleOf(py::handle s) {
  // Used for the kinds described by tuples. A kind described by a dict needs its own
  // specialization below: this cast would turn a dict into a tuple of its keys.
  return sampleFrom<T>(s.cast<py::tuple>());
}
template <>
CorePwaWave sampleOf(py::handle s) { return pwaFrom(s.cast<py::dict>()); }
template <>
CoreScopeWave sampleOf(py::handle s) { return scopeFrom(s.cast<py::dict>()); }
template <>
CoreSweeperWave sampleOf(py::handle s) { return sweeperFrom(s.cast<py::dict>()); }
template <>
CoreSpectrumWave sampleOf(py::handle s) { return spectrumFrom(s.cast<py::dict>()); }
template <>
CoreAdvisorWave sampleOf(py::handle s) { return advisorFrom(s.cast<py::dict>()); }
template <>
RhvDemodulatorVectorData sampleOf(py::handle s) { return demodRecordFrom(s.cast<py::dict>()); }

// n demodulator samples, sample i made of i alone (test_array_memory.py has the
// same formula), for chunks too large to describe sample by sample.
template <class T>
void appendRamp(QxDataChunk<T>& chunk, std::size_t n) {
  // buildNode instantiates this for every kind of node, and the assignments below compile only for
  // demodulator samples. The choice is therefore made at compile time, and the other kinds raise
  // ValueError when a ramp is asked for.
  if constexpr (std::is_same_v<T, CoreDemodSample>) {
    // Counts the samples already present, because a ramp is added behind those of the same chunk.
    chunk.data.reserve(chunk.data.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      auto const v = static_cast<double>(i);
      CoreDemodSample s;
      // For i = 2 the sample has timestamp 15, x 2.5, y -2, frequency 0.5, dio 2, trigger
      // 0xFFFFFFFD, auxin0 4 and auxin1 -1.
      s.timestamp = 7 * i + 1;
      s.x = v + 0.5;
      s.y = -v;
      s.frequency = 0.25 * v;
      s.phase = v * 1e-6;
      // Keeps the low 32 bits of the index, and the trigger below is their complement, so the two
      // fields differ in every bit.
      s.dio = static_cast<std::uint32_t>(i);
      s.trigger = ~static_cast<std::uint32_t>(i);
      s.auxin0 = 2 * v;
      s.auxin1 = -0.5 * v;
      chunk.data.push_back(s);
    }
  } else {
    throw py::value_error("ramps are made of demodulator samples only");
  }
}

// A node of T from {"timestamped": bool, "chunked": bool, "chunks": [{"samples":
// [tuple, ...], "ramp": n, "header": dict | None, "continuity": dict}]}. A chunk
// without "header" has a fresh valid header; "header": None leaves it without one.
template <class T>
std::unique_ptr<QxNode> buildNode(py::dict const& d) {
  // Timestamped unless the description says otherwise. "chunked" is passed on only when present,
  // which leaves the node's own default untouched.
  auto node = std::make_unique<QxData<T>>(d.contains("timestamped") ? d["timestamped"].cast<bool>() : true);
  if (d.contains("chunked")) node->setChunked(d["chunked"].cast<bool>());
  // The optional "path" becomes the name of the node; it is separate from the path under which
  // treeFrom files the node.
  if (d.contains("path")) node->setName(d["path"].cast<std::string>());
  if (d.contains("chunks")) {
    for (auto const& item : d["chunks"]) {
      auto spec = item.cast<py::dict>();
      auto chunk = std::make_shared<QxDataChunk<T>>();
      if (spec.contains("header")) {
        // None gives a null header pointer, which is a different case from an empty dict: the
        // latter gives a header with the default flags.
        chunk->header = spec["header"].is_none() ? nullptr
                                                 : std::make_shared<ChunkHeader>(headerFrom(spec["header"]));
      } else {
        // Goes through headerFrom with no fields, so the default flags are set in one place.
        chunk->header = std::make_shared<ChunkHeader>(headerFrom(py::dict()));
      }
      if (spec.contains("continuity")) chunk->continuousTime = continuityFrom(spec["continuity"]);
      if (spec.contains("samples")) {
        for (auto const& s : spec["samples"]) chunk->data.push_back(sampleOf<T>(s));
      }
      // Runs after "samples", so a chunk with both holds the described samples first and the ramp
      // after them.
      if (spec.contains("ramp")) appendRamp(*chunk, spec["ramp"].cast<std::size_t>());
      node->pushBackChunk(chunk);
    }
  }
  return node;
}

// None gives a null pointer, not an empty node, so that lists and trees with missing nodes can be
// described. "kind" is required for everything else.
std::unique_ptr<QxNode> nodeFrom(py::handle description) {
  if (description.is_none()) return nullptr;
  auto d = description.cast<py::dict>();
  auto const kind = d["kind"].cast<std::string>();
  // Built at the first call and then reused. Each name selects the instantiation of buildNode, and
  // with it the sample type and the form in which samples are described.
  static std::map<std::string, std::function<std::unique_ptr<QxNode>(py::dict const&)>> const builders{
      {"double", buildNode<CoreDouble>},         {"integer", buildNode<CoreInteger>},
      {"complex", buildNode<CoreComplex>},       {"string", buildNode<CoreString>},
      {"bytes", buildNode<std::string>},         {"uint64", buildNode<std::uint64_t>},
      {"demod", buildNode<CoreDemodSample>},     {"auxin", buildNode<CoreAuxInSample>},
      {"dio", buildNode<CoreDioSample>},         {"impedance", buildNode<CoreImpedanceSample>},
      {"counter", buildNode<CoreCounterSample>}, {"trigger", buildNode<CoreTriggerSample>},
      {"treechange", buildNode<CoreTreeChange>}, {"asyncreply", buildNode<CoreAsyncReply>},
      {"error", buildNode<CoreError>},           {"vector", buildNode<CoreVectorData>},
      {"pwa", buildNode<CorePwaWave>},           {"scope", buildNode<CoreScopeWave>},
      {"sweeper", buildNode<CoreSweeperWave>},   {"spectrum", buildNode<CoreSpectrumWave>},
      {"advisor", buildNode<CoreAdvisorWave>},   {"demodrecords", buildNode<RhvDemodulatorVectorData>},
  };
  // Handled apart from the table because QxNodeNone is no QxData and has no chunks. Other keys in
  // the description are ignored for it.
  if (kind == "none") return std::make_unique<QxNodeNone>(false);
  auto const found = builders.find(kind);
  if (found == builders.end()) throw py::value_error("unknown node kind " + kind);
  return found->second(d);
}

// A node built once, to be converted as often as asked.
struct HeldNode {
  // Null when the node was made from None. The unique_ptr makes the type move-only, so a HeldNode
  // is moved, never copied, into its Python object.
  std::unique_ptr<QxNode> node;
};

// Builds a new node for each call and destroys it on return, so the Python result is looked at
// after its node has gone. convert_node is the way to convert a node that stays alive.
py::object convert(py::handle description, bool debug) {
  auto node = nodeFrom(description);
  return PythonVisitor(*node, debug).result();
}

CoreNodeTree treeFrom(py::list const& entries) {
  CoreNodeTree tree;
  for (auto const& entry : entries) {
    auto pair = entry.cast<py::tuple>();
    // A description of None files a null pointer under its path, so the path is present in the
    // tree without a node.
    tree[pair[0].cast<std::string>()] = std::shared_ptr<QxNode>(nodeFrom(pair[1]));
  }
  return tree;
}

// Takes the same entries as convertPoll below, so a test can compare the two conversions on one
// description.
py::object convertTree(py::list const& entries, bool flat) { return PyData(treeFrom(entries), flat, false).object(); }

py::object convertPoll(py::list const& entries, bool flat) { return pollResult(treeFrom(entries), flat, false); }

py::tuple convertList(py::list const& entries, bool flat) {
  std::vector<std::unique_ptr<QxNode>> nodes;
  for (auto const& entry : entries) nodes.push_back(nodeFrom(entry));
  py::object result = PyData(std::move(nodes), flat, false).object();
  std::size_t held = 0;
  // std::move only offers the vector; what remains in it is up to PyData. Counting the pointers
  // that are not null shows how many nodes this function still owns after the conversion: 2 if two
  // of three are left, 0 if all were taken or released.
  for (auto const& node : nodes) held += node != nullptr;
  return py::make_tuple(result, held);
}

// Throws the failure a description names: ("timeout", message), ("code", code,
// message), ("invalid_argument", message), ("bytes", code, raw message bytes).
void raiseFailure(py::tuple const& d) {
  // Each kind throws from its own branch, so the function does not return normally.
  auto const kind = d[0].cast<std::string>();
  // BOOST_THROW_EXCEPTION attaches the place of the throw to the exception, which a plain throw
  // does not do.
  if (kind == "timeout") BOOST_THROW_EXCEPTION(QXTimeoutException(d[1].cast<std::string>()));
  if (kind == "code") {
    BOOST_THROW_EXCEPTION(Exception(static_cast<QXResult_enum>(d[1].cast<std::uint32_t>()), d[2].cast<std::string>()));
  }
  if (kind == "bytes") {
    // The same exception type as for "code", but the message goes through bytesOf, so it can hold
    // bytes that are not valid UTF-8.
    BOOST_THROW_EXCEPTION(Exception(static_cast<QXResult_enum>(d[1].cast<std::uint32_t>()), bytesOf(d[2])));
  }
  // A plain standard exception, for the path of errors that are not of the library's own type and
  // carry no result code.
  if (kind == "invalid_argument") throw std::invalid_argument(d[1].cast<std::string>());
  throw py::value_error("unknown failure " + kind);
}

py::tuple vectorView(py::handle value) {
  // The view must live until the bytes are copied out below. It gives a count of elements, not
  // bytes, hence the product: three doubles of 8 bytes give 24.
  QXVectorRef const view = pythonToQxVector(value);
  std::size_t const size = view.count * getElementSize(view.elementType);
  return py::make_tuple(view.count, static_cast<unsigned>(view.elementType),
                        py::bytes(static_cast<char const*>(view.data), size));
}

py::tuple describe(SetItem const& item) {
  // Turns each alternative into a tuple of path, kind and value, so a test sees which type was
  // chosen and not only an equal value: 1 and 1.0 would compare equal in Python.
  return std::visit(
      [](auto const& pv) -> py::tuple {
        using V = std::decay_t<decltype(pv.value)>;
        // The comparison is on the exact type. What matches none of the four cases is treated as a
        // vector, so an alternative without count, elementType, data and owner would not compile.
        if constexpr (std::is_same_v<V, long>) return py::make_tuple(pv.path, "int", pv.value);
        else if constexpr (std::is_same_v<V, double>) return py::make_tuple(pv.path, "double", pv.value);
        else if constexpr (std::is_same_v<V, std::complex<double>>) return py::make_tuple(pv.path, "complex", pv.value);
        else if constexpr (std::is_same_v<V, std::wstring>) {
          // Returned as bytes, so that the test checks the encoding itself and not a str decoded
          // again.
          return py::make_tuple(pv.path, "text", py::bytes(wideTextBytes(pv.value)));
        } else {
          std::size_t const size = pv.value.count * getElementSize(pv.value.elementType);
          // The data is copied while the item is alive. The last entry tells whether the item
          // holds an owner for its memory or merely points at it.
          return py::make_tuple(pv.path, "vector",
                                py::make_tuple(pv.value.count, static_cast<unsigned>(pv.value.elementType),
                                               py::bytes(static_cast<char const*>(pv.value.data), size),
                                               pv.value.owner != nullptr));
        }
      },
      item);
}

CoreDiscoveryProperty discoveryFrom(py::dict const& d) {
  // Keys left out become an empty string, an empty list, 0 or false. Unknown keys are ignored
  // here, unlike in headerFrom.
  CoreDiscoveryProperty p;
  p.deviceid = d.contains("deviceid") ? d["deviceid"].cast<std::string>() : "";
  p.interfaces = d.contains("interfaces") ? d["interfaces"].cast<std::vector<std::string>>() : std::vector<std::string>{};
  p.serverport = d.contains("serverport") ? d["serverport"].cast<std::uint16_t>() : 0;
  p.available = d.contains("available") && d["available"].cast<bool>();
  return p;
}

}  // namespace

PYBIND11_MODULE(_tolva_support, m) {
  // Comes first, since numpy's C interface has to be loaded in an extension before any of its
  // functions is used.
  importNumpyArray();
  makeErrorModule(m);
  defineModuleSupport(m);
  defineOtlpCollectorSupport(m);

  m.def("convert", &convert, py::arg("description"), py::arg("debug") = false);
  // Bound without a constructor, so Python obtains a Node only from node() below.
  py::class_<HeldNode>(m, "Node");
  m.def("node", [](py::handle description) { return HeldNode{nodeFrom(description)}; });
  m.def(
      "convert_node",
      [](HeldNode const& held, bool debug) {
        // node(None) is allowed and holds a null pointer, which must not be dereferenced here.
        if (!held.node) throw py::value_error("no node");
        return PythonVisitor(*held.node, debug).result();
      },
      py::arg("node"), py::arg("debug") = false);
  m.def("convert_tree", &convertTree, py::arg("entries"), py::arg("flat"));
  m.def("convert_list", &convertList, py::arg("entries"), py::arg("flat"));
  m.def("convert_poll", &convertPoll, py::arg("entries"), py::arg("flat"));
  // The numbers are copied into a dict, so a test can take one before and one after an action and
  // compare them.
  m.def("array_memory", [] {
    auto const state = pydetail::arrayMemoryState();
    py::dict d;
    d["held"] = state.heldBlocks;
    d["idle"] = state.idleBlocks;
    d["idle_bytes"] = state.idleBytes;
    d["keep_limit"] = state.keepLimit;
    return d;
  });
  m.def("chunk_header", [](py::dict const& fields) { return PyData(headerFrom(fields)).object(); });
  m.def("continuity", [](py::dict const& fields) { return PyData(continuityFrom(fields)).object(); });
  m.def("demod_sample", [](py::tuple const& f) { return PyData(sampleFrom<CoreDemodSample>(f)).object(); });
  m.def("dio_sample", [](py::tuple const& f) { return PyData(sampleFrom<CoreDioSample>(f)).object(); });
  m.def("auxin_sample", [](py::tuple const& f) { return PyData(sampleFrom<CoreAuxInSample>(f)).object(); });
  m.def("discovery", [](py::dict const& d) { return PyData(discoveryFrom(d)).object(); });
  // Takes bytes so that a test can pass text that is not valid UTF-8.
  m.def("text", [](py::bytes const& b) { return PyData(std::string(b)).object(); });
  // The element type is given as a number and cast unchecked, and the bytes are copied into a
  // vector that PyData receives.
  m.def("vector_bytes", [](py::bytes const& b, unsigned type) {
    std::string const s(b);
    return PyData(std::vector<unsigned char>(s.begin(), s.end()), static_cast<QXVectorElementType_enum>(type)).object();
  });
  m.def("raise_failure", &raiseFailure);
  // Runs the callable with the debug log captured: (its result, [(severity, message), ...]).
  m.def("capture_log", [](py::function const& call) {
    // Has to exist before the call and until its records are read. If the callable raises, the
    // exception goes on to the caller and the lines are not returned.
    tolva::testing::LogCapture capture;
    py::object result = call();
    py::list lines;
    for (auto const& record : capture.records()) {
      lines.append(py::make_tuple(static_cast<int>(record.severity), record.message));
    }
    return py::make_tuple(result, lines);
  });
  // Collects the log records from its making until it goes: messages() gives their texts so far, in order.
  py::class_<tolva::testing::LogCapture>(m, "LogWatch")
      .def(py::init<>())
      .def("messages", [](tolva::testing::LogCapture const& capture) { return capture.messages(); });
  // Returns the count, the number of the element type and a copy of the raw bytes.
  m.def("vector_view", &vectorView);
  // The path is fixed, since only the value decides the outcome; "/p" comes back as the first item
  // of the tuple.
  m.def("classify", [](py::handle value) { return describe(classifyValue("/p", value, false)); });
  // Each item is described inside the loop, while the collected items and the memory they refer to
  // still exist.
  m.def("collect", [](py::handle items) {
    py::list out;
    for (auto const& item : collectSetItems(items)) out.append(describe(item));
    return out;
  });
  // The first three arguments set up the check; everything after them is passed on as the
  // arguments of the imagined method. list_flags("m", 1, 3, 2) hands over the tuple (2,) with
  // defaults 1 and allowed 3.
  m.def("list_flags", [](char const* method, std::uint32_t defaults, std::uint32_t allowed, py::args args,
                         py::kwargs kwargs) { return listingFlags(method, args, kwargs, defaults, allowed); });
  // Returns flagsGiven beside the flags, so a test can check the two separately.
  m.def("get_arguments", [](py::args args, py::kwargs kwargs) {
    GetArguments const a = getArguments(args, kwargs);
    return py::make_tuple(a.flat, a.flags, a.flagsGiven);
  });
  // compile_wavl and _compile_wavl on `module` as a library of release
  // `version` would register them (an installed compiler package is compared
  // with that release instead of this library's own).
  m.def("define_wavl_compiler", [](py::module_ module, std::string const& version) {
    // Works on the module object passed in, not on this extension, so a test can use a fresh
    // module for each version.
    makeWavlCompiler(module, "compile_wavl", true, CalVer(version));
  });
}
