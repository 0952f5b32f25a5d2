// Chunks of scalar samples, texts and records as Python objects: one numpy array
// per sample field, or one dict per record.

#include <array>
#include <complex>
#include <tuple>
#include <utility>

#include "base/errors/remote_error_code.h"
#include "python/deferred_fills.h"
#include "python/py_data_detail.h"

namespace py = pybind11;

namespace tolva::pydetail {

namespace {

// The result dict of a chunk with the shape of its arrays.
struct ChunkFrame {
  template <class T>
  explicit ChunkFrame(QxDataChunk<T> const& chunk) : shape(chunk.header, chunk.data.size()), dict(shape.fields()) {}

  py::object array(int typenum) const { return newArray(shape, typenum); }

  PyChunkHeader shape;
  py::dict dict;
};

// One sample field of a chunk: its key, numpy type and how it is read.
template <class V, class Get>
struct Field {
  using Value = V;
  char const* key;
  int typenum;
  Get get;
};

template <class V, class Get>
Field<V, Get> field(char const* key, int typenum, Get get) {
  return {key, typenum, get};
}

template <class T, class... Fields, std::size_t... I>
void fillFields(std::vector<T> const& samples, std::array<py::object, sizeof...(Fields)> const& arrays,
                std::index_sequence<I...>, Fields const&... fields) {
  std::tuple<typename Fields::Value*...> const out{dataOf<typename Fields::Value>(arrays[I])...};
  // One pass over the samples, every field stored with a plain write. The
  // samples stay in place until the fill is done: the poll's tree holds them.
  DeferredFills::defer(samples.size(), [out, data = samples.data(), fields...](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ((std::get<I>(out)[i] = fields.get(data[i])), ...);
    }
  });
}

// The dict of a chunk with one array per field (after "header" when valid), in
// the order of `fields`, and "time" last when `withTime` is set.
template <class T, class... Fields>
py::dict fieldChunk(QxDataChunk<T> const& chunk, bool withTime, Fields const&... fields) {
  ChunkFrame frame(chunk);
  std::array<py::object, sizeof...(Fields)> const arrays{frame.array(fields.typenum)...};
  fillFields(chunk.data, arrays, std::index_sequence_for<Fields...>{}, fields...);
  std::size_t k = 0;
  ((frame.dict[fields.key] = arrays[k++]), ...);
  if (withTime) frame.dict["time"] = PyData(chunk.continuousTime).object();
  return frame.dict;
}

auto timestampField() {
  return field<std::uint64_t>("timestamp", NPY_UINT64, [](auto const& s) { return s.timestamp; });
}

// Timestamps and values of a scalar chunk, or the values alone.
template <class T, class V>
py::object scalarChunk(QxDataChunk<T> const& chunk, bool dictForm, int valueType, V T::*value) {
  auto values = field<V>("value", valueType, [value](T const& s) { return s.*value; });
  if (dictForm) return fieldChunk(chunk, false, timestampField(), values);
  ChunkFrame frame(chunk);
  std::array<py::object, 1> const arrays{frame.array(valueType)};
  fillFields(chunk.data, arrays, std::index_sequence_for<decltype(values)>{}, values);
  return arrays[0];
}

std::string errorKindText(ErrorKind kind) {
  static char const* const texts[] = {"Ok",         "Cancelled",     "Unknown",  "Not Found",   "Overwhelmed",
                                      "Bad Request", "Unimplemented", "Internal", "Unavailable", "Timeout"};
  auto const index = static_cast<std::size_t>(kind);
  return index < std::size(texts) ? texts[index] : "Unknown";
}

// One dict per record, each with its own "header" entry first when valid.
template <class T, class Entries>
py::object recordList(QxDataChunk<T> const& chunk, Entries&& entries) {
  py::list list;
  for (T const& record : chunk.data) {
    PyChunkHeader frame(chunk.header, chunk.data.size());
    py::dict dict = frame.fields();
    entries(record, dict);
    list.append(dict);
  }
  return list;
}

}  // namespace

py::object chunkValue(QxDataChunk<CoreDouble> const& chunk, bool timestamped, bool) {
  return scalarChunk(chunk, timestamped, NPY_FLOAT64, &CoreDouble::value);
}

py::object chunkValue(QxDataChunk<CoreInteger> const& chunk, bool timestamped, bool) {
  return scalarChunk(chunk, timestamped, NPY_INT64, &CoreInteger::value);
}

py::object chunkValue(QxDataChunk<CoreComplex> const& chunk, bool, bool) {
  return fieldChunk(chunk, false, timestampField(), field<std::complex<double>>("value", NPY_COMPLEX128, [](auto const& s) {
                      return std::complex<double>(s.real, s.imag);
                    }));
}

py::object chunkValue(QxDataChunk<std::uint64_t> const& chunk, bool, bool) {
  ChunkFrame frame(chunk);
  py::object values = frame.array(NPY_UINT64);
  auto* v = dataOf<std::uint64_t>(values);
  for (std::size_t i = 0; i < chunk.data.size(); ++i) v[i] = chunk.data[i];
  if (!frame.dict.contains("header")) return values;
  frame.dict["value"] = values;
  return frame.dict;
}

py::object chunkValue(QxDataChunk<CoreString> const& chunk, bool, bool) {
  ChunkFrame frame(chunk);
  py::object timestamps = frame.array(NPY_UINT64);
  py::object values = frame.array(NPY_OBJECT);
  auto* t = dataOf<std::uint64_t>(timestamps);
  auto* array = reinterpret_cast<PyArrayObject*>(values.ptr());
  auto* cells = dataOf<char>(values);
  // Texts go into the cells in sample order (row by row under a grid).
  for (std::size_t i = 0; i < chunk.data.size(); ++i) {
    t[i] = chunk.data[i].timestamp;
    py::str text = pythonText(chunk.data[i].value);
    if (PyArray_SETITEM(array, cells + i * sizeof(PyObject*), text.ptr()) != 0) throw py::error_already_set();
  }
  frame.dict["timestamp"] = timestamps;
  frame.dict["value"] = values;
  return frame.dict;
}

py::object chunkValue(QxDataChunk<std::string> const& chunk, bool, bool) {
  bool const withHeader = chunk.header && isValid(*chunk.header);
  py::list list;
  for (std::string const& text : chunk.data) {
    if (withHeader) {
      py::dict dict;
      dict["header"] = PyData(*chunk.header).object();
      dict["value"] = pythonText(text);
      list.append(dict);
    } else {
      list.append(pythonText(text));
    }
  }
  return list;
}

py::object chunkValue(QxDataChunk<CoreDemodSample> const& chunk, bool, bool) {
  using S = CoreDemodSample;
  return fieldChunk(chunk, true, timestampField(),
                    field<double>("x", NPY_FLOAT64, [](S const& s) { return s.x; }),
                    field<double>("y", NPY_FLOAT64, [](S const& s) { return s.y; }),
                    field<double>("frequency", NPY_FLOAT64, [](S const& s) { return s.frequency; }),
                    field<double>("phase", NPY_FLOAT64, [](S const& s) { return s.phase; }),
                    field<std::uint32_t>("dio", NPY_UINT32, [](S const& s) { return s.dio; }),
                    field<std::uint32_t>("trigger", NPY_UINT32, [](S const& s) { return s.trigger; }),
                    field<double>("auxin0", NPY_FLOAT64, [](S const& s) { return s.auxin0; }),
                    field<double>("auxin1", NPY_FLOAT64, [](S const& s) { return s.auxin1; }));
}

py::object chunkValue(QxDataChunk<CoreAuxInSample> const& chunk, bool, bool) {
  using S = CoreAuxInSample;
  return fieldChunk(chunk, true, timestampField(),
                    field<double>("auxin0", NPY_FLOAT64, [](S const& s) { return s.ch0; }),
                    field<double>("auxin1", NPY_FLOAT64, [](S const& s) { return s.ch1; }));
}

py::object chunkValue(QxDataChunk<CoreDioSample> const& chunk, bool, bool) {
  return fieldChunk(chunk, true, timestampField(),
                    field<std::uint32_t>("dio", NPY_UINT32, [](CoreDioSample const& s) { return s.bits; }));
}

py::object chunkValue(QxDataChunk<CoreImpedanceSample> const& chunk, bool, bool) {
  using S = CoreImpedanceSample;
  return fieldChunk(
      chunk, true, timestampField(),
      field<std::complex<double>>("z", NPY_COMPLEX128, [](S const& s) { return std::complex<double>(s.realz, s.imagz); }),
      field<double>("frequency", NPY_FLOAT64, [](S const& s) { return s.frequency; }),
      field<double>("phase", NPY_FLOAT64, [](S const& s) { return s.phase; }),
      field<std::uint32_t>("flags", NPY_UINT32, [](S const& s) { return s.flags; }),
      field<std::uint32_t>("trigger", NPY_UINT32, [](S const& s) { return s.trigger; }),
      field<double>("param0", NPY_FLOAT64, [](S const& s) { return s.param0; }),
      field<double>("param1", NPY_FLOAT64, [](S const& s) { return s.param1; }),
      field<double>("drive", NPY_FLOAT64, [](S const& s) { return s.drive; }),
      field<double>("bias", NPY_FLOAT64, [](S const& s) { return s.bias; }));
}

py::object chunkValue(QxDataChunk<CoreCounterSample> const& chunk, bool, bool) {
  using S = CoreCounterSample;
  // Both 32-bit words go bit for bit into int32 arrays.
  return fieldChunk(chunk, false, timestampField(),
                    field<std::int32_t>("counter", NPY_INT32, [](S const& s) { return s.counter; }),
                    field<std::int32_t>("trigger", NPY_INT32,
                                        [](S const& s) { return static_cast<std::int32_t>(s.trigger); }));
}

py::object chunkValue(QxDataChunk<CoreTriggerSample> const& chunk, bool, bool) {
  using S = CoreTriggerSample;
  return fieldChunk(chunk, false, timestampField(),
                    field<std::uint64_t>("sampletick", NPY_UINT64, [](S const& s) { return s.sampletick; }),
                    field<std::uint32_t>("trigger", NPY_UINT32, [](S const& s) { return s.trigger; }),
                    field<std::uint32_t>("missedtriggers", NPY_UINT32, [](S const& s) { return s.missedtriggers; }),
                    field<std::uint32_t>("awgtrigger", NPY_UINT32, [](S const& s) { return s.awgtrigger; }),
                    field<std::uint32_t>("dio", NPY_UINT32, [](S const& s) { return s.dio; }),
                    field<std::uint32_t>("sequenceindex", NPY_UINT32, [](S const& s) { return s.sequenceindex; }));
}

py::object chunkValue(QxDataChunk<CoreTreeChange> const& chunk, bool, bool) {
  return recordList(chunk, [](CoreTreeChange const& change, py::dict& dict) {
    dict["action"] = py::int_(change.action);
    dict["name"] = pythonText(change.name);
  });
}

py::object chunkValue(QxDataChunk<CoreAsyncReply> const& chunk, bool, bool) {
  return recordList(chunk, [](CoreAsyncReply const& reply, py::dict& dict) {
    dict["timestamp"] = py::int_(reply.timestamp);
    dict["sampletimestamp"] = py::int_(reply.sampletimestamp);
    dict["command"] = py::int_(static_cast<std::uint16_t>(reply.command));
    dict["resultcode"] = py::int_(static_cast<std::uint32_t>(reply.resultcode));
    dict["tag"] = py::int_(reply.tag);
  });
}

py::object chunkValue(QxDataChunk<CoreError> const& chunk, bool, bool) {
  return recordList(chunk, [](CoreError const& error, py::dict& dict) {
    dict["path"] = pythonText(error.path);
    dict["timestamp"] = py::int_(error.timestamp);
    dict["code"] = pythonText(toUniqueString(error.error));
    dict["kind"] = pythonText(errorKindText(error.error.kind));
    dict["message"] = pythonText(error.error.message);
  });
}

}  // namespace tolva::pydetail
