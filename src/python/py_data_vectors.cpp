// Vector records as Python objects: one dict per record, with the payload as a
// numpy array of its element type (or a str for text).

#include <cstring>
#include <string>
#include <string_view>

#include "python/deferred_fills.h"
#include "python/py_data_detail.h"

namespace py = pybind11;

namespace tolva {

namespace pydetail {

namespace {

// numpy type number and element size of the numeric element types; 0 for text
// and for codes beyond the enumeration.
struct NumericElement {
  int typenum;
  std::size_t size;
};

NumericElement numericElement(unsigned code) {
  switch (code) {
    case QX_VECTOR_ELEMENT_TYPE_UINT8: return {NPY_UINT8, 1};
    case QX_VECTOR_ELEMENT_TYPE_UINT16: return {NPY_UINT16, 2};
    case QX_VECTOR_ELEMENT_TYPE_UINT32: return {NPY_UINT32, 4};
    case QX_VECTOR_ELEMENT_TYPE_UINT64: return {NPY_UINT64, 8};
    case QX_VECTOR_ELEMENT_TYPE_FLOAT: return {NPY_FLOAT32, 4};
    case QX_VECTOR_ELEMENT_TYPE_DOUBLE: return {NPY_FLOAT64, 8};
    case QX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: return {NPY_COMPLEX64, 8};
    case QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: return {NPY_COMPLEX128, 16};
    default: return {0, 0};
  }
}

py::object vectorValue(unsigned char const* bytes, std::size_t length, unsigned code) {
  if (code == QX_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    if (length == 0 || bytes[0] == 0) return py::str("");
    if (bytes[length - 1] == 0) --length;
    return pythonText(std::string_view(reinterpret_cast<char const*>(bytes), length));
  }
  NumericElement const element = numericElement(code);
  if (element.size == 0) {
    BOOST_THROW_EXCEPTION(QXTypeMismatchException("Unknown vector element type " + std::to_string(code)));
  }
  std::size_t const count = length / element.size;
  py::object array = newArray(count, element.typenum);
  if (count != 0) std::memcpy(dataOf<unsigned char>(array), bytes, count * element.size);
  return array;
}

py::object bytesValue(std::shared_ptr<CoreVectorData::Bytes> const& bytes, unsigned code) {
  static unsigned char const none = 0;
  return bytes ? vectorValue(bytes->data(), bytes->size(), code) : vectorValue(&none, 0, code);
}

// "timestamp", "flags" (after "header" when valid) and, with `vector`, the payload.
py::dict recordStart(CoreVectorData const& record, std::shared_ptr<ChunkHeader> const& header) {
  PyChunkHeader frame(header, 0);
  py::dict dict = frame.fields();
  dict["timestamp"] = py::int_(record.timestamp);
  dict["flags"] = py::int_(record.flags);
  return dict;
}

void addRawHeader(CoreVectorData const& record, py::dict& dict) {
  dict["rawheader"] = bytesValue(record.rawExtraHeader(), QX_VECTOR_ELEMENT_TYPE_UINT32);
  SemVer const& version = record.extraHeaderVersion();
  dict["rawheaderversion"] = py::int_(((version.major() * 32) | version.minor()) % 256);
}

py::dict makeCoreVectorPyData(CoreVectorData const& record, std::shared_ptr<ChunkHeader> const& header, bool debug) {
  py::dict dict = recordStart(record, header);
  dict["vector"] = bytesValue(record.vectorData(), static_cast<unsigned>(record.elementType));
  if (debug) addRawHeader(record, dict);
  return dict;
}

template <class T, class Properties>
py::object recordList(QxDataChunk<T> const& chunk, bool debug, Properties&& properties) {
  py::list list;
  for (T const& record : chunk.data) {
    py::dict dict = makeCoreVectorPyData(record, chunk.header, debug);
    properties(record, dict);
    list.append(dict);
  }
  return list;
}

}  // namespace

py::object chunkValue(QxDataChunk<CoreVectorData> const& chunk, bool, bool debug) {
  return recordList(chunk, debug, [](CoreVectorData const&, py::dict&) {});
}

py::object chunkValue(QxDataChunk<RhvWaveformVectorData> const& chunk, bool, bool debug) {
  return recordList(chunk, debug, [](RhvWaveformVectorData const&, py::dict&) {});
}

py::object chunkValue(QxDataChunk<RhvResultLoggerVectorData> const& chunk, bool, bool debug) {
  return recordList(chunk, debug, [](RhvResultLoggerVectorData const& record, py::dict& dict) {
    auto const& h = record.extraHeader();
    py::dict properties;
    properties["sampletimestamp"] = py::int_(h.timestamp);
    properties["jobid"] = py::int_(h.jobId);
    properties["repetitionid"] = py::int_(h.repetitionId);
    properties["datasource"] = py::int_(h.dataSource);
    properties["scaling"] = py::float_(h.scaling);
    properties["centerfreq"] = py::float_(h.centerFrequency);
    properties["numsamples"] = py::int_(h.numSamples);
    properties["numspectrsamples"] = py::int_(h.numSpectrSamples);
    properties["numaverages"] = py::int_(h.numAverages);
    properties["numacquired"] = py::int_(h.numAcquired);
    properties["holdofferrorsreslog"] = py::int_(h.holdoffErrorsReslog);
    properties["holdofferrorsreadout"] = py::int_(h.holdoffErrorsReadout);
    properties["holdofferrorsspectr"] = py::int_(h.holdoffErrorsSpectr);
    properties["firstSampleTimestamp"] = py::int_(h.firstSampleTimestamp);
    dict["properties"] = properties;
  });
}

py::object chunkValue(QxDataChunk<RhvScopeVectorData> const& chunk, bool, bool debug) {
  return recordList(chunk, debug, [](RhvScopeVectorData const& record, py::dict& dict) {
    auto const& h = record.extraHeader();
    py::dict properties;
    properties["sampletimestamp"] = py::int_(h.sampleTimestamp);
    properties["dt"] = py::int_(h.dt);
    properties["scaling"] = py::float_(h.scaling);
    properties["centerfreq"] = py::float_(h.centerFreq);
    properties["triggertimestamp"] = py::int_(h.triggerTimestamp);
    properties["inputselect"] = py::int_(h.inputSelect);
    properties["averagecount"] = py::int_(h.averageCount);
    properties["segments"] = py::int_(h.segments);
    properties["totalsegments"] = py::int_(h.totalSegments);
    properties["firstsegmentindex"] = py::int_(h.firstSegmentIndex);
    properties["missedtriggers"] = py::int_(h.missedTriggers);
    dict["properties"] = properties;
  });
}

py::object chunkValue(QxDataChunk<RhvDemodulatorVectorData> const& chunk, bool, bool debug) {
  py::list list;
  // The chunk's continuity record, as the sample conversions give it: a record
  // stream that lost samples says so in each of its records. Each record gets
  // its own copy, so that changing one leaves the others as they came.
  py::object const time = chunk.data.empty() ? py::object() : PyData(chunk.continuousTime).object();
  for (RhvDemodulatorVectorData const& record : chunk.data) {
    auto const& h = record.extraHeader();
    py::dict dict = recordStart(record, chunk.header);
    auto const pairs = record.getXyView();
    py::object x = newArray(pairs.size(), NPY_FLOAT64);
    py::object y = newArray(pairs.size(), NPY_FLOAT64);
    // The pairs stay in place until the fill is done: the poll's tree holds
    // the record.
    DeferredFills::defer(pairs.size(), [px = dataOf<double>(x), py_ = dataOf<double>(y), data = pairs.data(),
                                        scaling = h.scaling](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        px[i] = static_cast<double>(data[i].x) * scaling;
        py_[i] = static_cast<double>(data[i].y) * scaling;
      }
    });
    py::dict vector;
    vector["x"] = x;
    vector["y"] = y;
    dict["vector"] = vector;
    if (debug) addRawHeader(record, dict);
    py::dict properties;
    properties["timestamp"] = py::int_(h.timestamp);
    properties["dt"] = py::int_(h.dt);
    properties["triggersource"] = py::int_(h.triggerSource);
    properties["burstlength"] = py::int_(h.burstLength);
    properties["burstoffset"] = py::int_(h.burstOffset);
    properties["triggerindex"] = py::int_(h.triggerIndex);
    properties["scaling"] = py::float_(h.scaling);
    properties["triggertimestamp"] = py::int_(h.triggerTimestamp);
    properties["centerfreq"] = py::float_(h.centerFreq);
    properties["rfpath"] = py::bool_(h.rfPath);
    properties["oscillatorsource"] = py::int_(h.oscillatorSource);
    properties["harmonic"] = py::int_(h.harmonic);
    properties["signalsource"] = py::int_(h.signalSource);
    properties["oscillatorfreq"] = py::float_(h.oscillatorFreq);
    dict["properties"] = properties;
    dict["time"] = time.attr("copy")();
    list.append(dict);
  }
  return list;
}

}  // namespace pydetail

PyData::PyData(std::vector<unsigned char> const& bytes, QXVectorElementType_enum type)
    : object_(pydetail::vectorValue(bytes.data(), bytes.size(), static_cast<unsigned>(type))) {}

}  // namespace tolva
