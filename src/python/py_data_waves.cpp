// Waves as Python objects: one dict per wave, its scalars as Python numbers and
// its arrays shaped by the wave itself (never by the chunk header's grid).

#include <cstring>
#include <limits>
#include <string>

#include "base/logging/log_record.h"
#include "python/py_data_detail.h"

namespace py = pybind11;

namespace tolva {

using pydetail::dataOf;
using pydetail::newArray;

namespace {

// The dict of one wave: "header" first when the chunk's header is valid.
py::dict waveDict(std::shared_ptr<ChunkHeader> const& header) { return PyChunkHeader(header, 0).fields(); }

template <class E>
py::object copiedArray(E const* values, std::size_t count, int typenum) {
  py::object array = newArray(count, typenum);
  if (count != 0) std::memcpy(dataOf<E>(array), values, count * sizeof(E));
  return array;
}

template <class E, std::size_t N>
py::object copiedArray(std::array<E, N> const& values, int typenum) {
  return copiedArray(values.data(), N, typenum);
}

// The 8-bit settings go byte for byte into int8 arrays.
py::object int8Array(std::array<std::uint8_t, 4> const& values) {
  py::object array = newArray(values.size(), NPY_INT8);
  std::memcpy(dataOf<std::int8_t>(array), values.data(), values.size());
  return array;
}

// One field of every PWA bin, copied in one pass.
template <class E, class Get>
py::object binArray(std::vector<CorePwaSample> const& bins, int typenum, Get get) {
  py::object array = newArray(bins.size(), typenum);
  E* out = dataOf<E>(array);
  for (std::size_t k = 0; k < bins.size(); ++k) out[k] = get(bins[k]);
  return array;
}

template <class Signals>
void addSignals(py::dict& dict, Signals const& signals) {
  for (auto const& [name, values] : signals) dict[pythonText(name)] = PyData(values).object();
}

// The samples of a timestamped scope wave as an array of (c, n) rows, one per
// channel, or of (n, c) interleaved rows.
template <class E>
py::object scopeArray(std::vector<E, boost::alignment::aligned_allocator<E, 16>> const& buffer, std::uint64_t n,
                      std::uint32_t c, bool interleaved, int typenum) {
  std::size_t const length = buffer.size();
  if (c != 0 && n > length / c) {
    // Never read past the buffer and never invent samples: every channel gets
    // what the buffer holds for all of them.
    TOLVA_LOG(warning) << "Scope wave holds " << length << " samples where " << n << " per channel for " << c
                       << " channels were announced; converting " << length / c << " per channel.";
    n = length / c;
  }
  if (n > static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max())) {
    BOOST_THROW_EXCEPTION(Exception("Scope wave sample count " + std::to_string(n) + " is too large to convert."));
  }
  std::int64_t const dimensions[2] = {interleaved ? static_cast<std::int64_t>(n) : static_cast<std::int64_t>(c),
                                      interleaved ? static_cast<std::int64_t>(c) : static_cast<std::int64_t>(n)};
  py::object array = newArray(2, dimensions, typenum);
  std::size_t const perChannel = static_cast<std::size_t>(n);
  if (perChannel == 0 || c == 0) return array;
  E* out = dataOf<E>(array);
  if (interleaved) {
    std::memcpy(out, buffer.data(), perChannel * c * sizeof(E));
  } else {
    // The channels lie one after another, each in a block of length / c samples.
    std::size_t const block = length / c;
    for (std::size_t j = 0; j < c; ++j) {
      std::memcpy(out + j * perChannel, buffer.data() + j * block, perChannel * sizeof(E));
    }
  }
  return array;
}

py::object scopeSamples(CoreScopeWave const& wave) {
  std::uint64_t const n = wave.isComplete() ? wave.totalsamples : wave.samplecount;
  std::uint32_t const c = wave.enabledchannels;
  switch (wave.sampleformat) {
    case 0: return scopeArray(wave.int16Data, n, c, false, NPY_INT16);
    case 1: return scopeArray(wave.int32Data, n, c, false, NPY_INT32);
    case 2: return scopeArray(wave.floatData, n, c, false, NPY_FLOAT32);
    case 4: return scopeArray(wave.int16Data, n, c, true, NPY_INT16);
    case 5: return scopeArray(wave.int32Data, n, c, true, NPY_INT32);
    case 6: return scopeArray(wave.floatData, n, c, true, NPY_FLOAT32);
    default:
      TOLVA_LOG(error) << "Unknown scope sample format in PyData.";
      return py::none();
  }
}

// One dict per wave of the chunk, in the chunk's order.
template <class W, class Convert>
py::object waveList(QxDataChunk<W> const& chunk, Convert convert) {
  py::list list;
  for (W const& wave : chunk.data) list.append(convert(wave).release());
  return list;
}

}  // namespace

PyData::PyData(CorePwaWave const& wave, std::shared_ptr<ChunkHeader> const& header) {
  py::dict dict = waveDict(header);
  auto const& bins = wave.bins;
  dict["binphase"] = binArray<double>(bins, NPY_FLOAT64, [](CorePwaSample const& b) { return b.binPhase; });
  dict["x"] = binArray<double>(bins, NPY_FLOAT64, [](CorePwaSample const& b) { return b.x; });
  dict["y"] = binArray<double>(bins, NPY_FLOAT64, [](CorePwaSample const& b) { return b.y; });
  dict["countbin"] = binArray<std::uint32_t>(bins, NPY_UINT32, [](CorePwaSample const& b) { return b.countBin; });
  dict["timestamp"] = py::int_(wave.timestamp);
  dict["samplecount"] = py::int_(wave.sampleCount);
  dict["inputselect"] = py::int_(wave.inputSelect);
  dict["oscselect"] = py::int_(wave.oscSelect);
  dict["harmonic"] = py::int_(wave.harmonic);
  dict["frequency"] = py::float_(wave.frequency);
  dict["type"] = py::int_(wave.type);
  dict["mode"] = py::int_(wave.mode);
  dict["overflow"] = py::int_(wave.overflow);
  dict["commensurable"] = py::int_(wave.commensurable);
  object_ = std::move(dict);
}

PyData::PyData(CoreScopeWave const& wave, bool timestamped, std::shared_ptr<ChunkHeader> const& header) {
  py::dict dict = waveDict(header);
  if (!timestamped) {
    // The older records: one channel of 16-bit samples, whatever the format says.
    dict["wave"] = copiedArray(wave.int16Data.data(), wave.int16Data.size(), NPY_INT16);
    dict["bwlimit"] = py::int_(wave.channelbwlimit[0]);
    dict["dt"] = py::float_(wave.dt);
    dict["scopechannel"] = py::int_(wave.channelinput[0]);
    dict["triggerchannel"] = py::int_(wave.triggerinput);
    object_ = std::move(dict);
    return;
  }
  dict["wave"] = scopeSamples(wave);
  dict["timestamp"] = py::int_(wave.timestamp);
  dict["triggertimestamp"] = py::int_(wave.triggertimestamp);
  dict["dt"] = py::float_(wave.dt);
  dict["channelenable"] = int8Array(wave.channelenable);
  dict["channelinput"] = int8Array(wave.channelinput);
  dict["triggerenable"] = py::int_(wave.triggerenable);
  dict["triggerinput"] = py::int_(wave.triggerinput);
  dict["channelbwlimit"] = int8Array(wave.channelbwlimit);
  dict["channelmath"] = int8Array(wave.channelmath);
  dict["channelscaling"] = copiedArray(wave.channelscaling, NPY_FLOAT32);
  dict["channeloffset"] = copiedArray(wave.channeloffset, NPY_FLOAT64);
  dict["sequencenumber"] = py::int_(wave.sequencenumber);
  dict["segmentnumber"] = py::int_(wave.segmentnumber);
  dict["blocknumber"] = py::int_(wave.blocknumber);
  dict["totalsamples"] = py::int_(wave.totalsamples);
  dict["datatransfermode"] = py::int_(wave.datatransfermode);
  dict["blockmarker"] = py::int_(wave.blockmarker);
  dict["flags"] = py::int_(wave.flags);
  dict["sampleformat"] = py::int_(wave.sampleformat);
  object_ = std::move(dict);
}

PyData::PyData(CoreSweeperWave const& wave, std::shared_ptr<ChunkHeader> const& header) {
  py::dict dict = waveDict(header);
  auto const& h = wave.header();
  dict["timestamp"] = py::int_(wave.timestamp());
  dict["samplecount"] = py::int_(h.sampleCount);
  dict["flags"] = py::int_(h.flags);
  dict["sampleformat"] = py::int_(h.sampleFormat);
  dict["sweepmode"] = py::int_(h.sweepMode);
  dict["bandwidthmode"] = py::int_(h.bandwidthMode);
  addSignals(dict, wave.doubleSignals());
  addSignals(dict, wave.uint64Signals());
  object_ = std::move(dict);
}

PyData::PyData(CoreSpectrumWave const& wave, std::shared_ptr<ChunkHeader> const& header) {
  py::dict dict = waveDict(header);
  dict["timestamp"] = py::int_(wave.timestamp);
  dict["samplecount"] = py::int_(wave.sampleCount);
  dict["flags"] = py::int_(wave.flags);
  dict["sampleformat"] = py::int_(wave.sampleFormat);
  dict["spectrummode"] = py::int_(wave.spectrumMode);
  dict["window"] = py::int_(wave.window);
  dict["bandwidth"] = py::float_(wave.bandwidth);
  dict["rate"] = py::float_(wave.rate);
  dict["center"] = py::float_(wave.center);
  dict["resolution"] = py::float_(wave.resolution);
  dict["aliasingreject"] = py::float_(wave.aliasingReject);
  dict["nenbw"] = py::float_(wave.nenbw);
  dict["overlap"] = py::float_(wave.overlap);
  addSignals(dict, wave.doubleSignals());
  object_ = std::move(dict);
}

PyData::PyData(CoreAdvisorWave const& wave, std::shared_ptr<ChunkHeader> const& header) {
  py::dict dict = waveDict(header);
  dict["timestamp"] = py::int_(wave.timestamp);
  dict["samplecount"] = py::int_(wave.sampleCount);
  dict["flags"] = py::int_(wave.flags);
  dict["sampleformat"] = py::int_(wave.sampleFormat);
  addSignals(dict, wave.doubleSignals());
  object_ = std::move(dict);
}

namespace pydetail {

py::object chunkValue(QxDataChunk<CorePwaWave> const& chunk, bool, bool) {
  return waveList(chunk, [&](CorePwaWave const& w) { return PyData(w, chunk.header); });
}

py::object chunkValue(QxDataChunk<CoreScopeWave> const& chunk, bool timestamped, bool) {
  return waveList(chunk, [&](CoreScopeWave const& w) { return PyData(w, timestamped, chunk.header); });
}

py::object chunkValue(QxDataChunk<CoreSweeperWave> const& chunk, bool, bool) {
  return waveList(chunk, [&](CoreSweeperWave const& w) { return PyData(w, chunk.header); });
}

py::object chunkValue(QxDataChunk<CoreSpectrumWave> const& chunk, bool, bool) {
  return waveList(chunk, [&](CoreSpectrumWave const& w) { return PyData(w, chunk.header); });
}

py::object chunkValue(QxDataChunk<CoreAdvisorWave> const& chunk, bool, bool) {
  return waveList(chunk, [&](CoreAdvisorWave const& w) { return PyData(w, chunk.header); });
}

}  // namespace pydetail

}  // namespace tolva
