// Plain values, chunk headers, continuity records, single samples and the
// discovery record as Python objects.

#include <algorithm>
#include <cstring>

#include "base/logging/log_record.h"
#include "discovery/core_default_device_connectivity.h"
#include "python/array_memory.h"
#include "python/py_data_detail.h"
#include "python/python_text.h"

namespace py = pybind11;

namespace tolva {

namespace pydetail {

py::object newArray(int rank, std::int64_t const* dimensions, int typenum) {
  npy_intp dims[2] = {static_cast<npy_intp>(dimensions[0]), rank > 1 ? static_cast<npy_intp>(dimensions[1]) : 1};
  PyObject* array = newRecycledArray(rank, dims, typenum);
  if (array == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(array);
}

py::object newArray(std::size_t count, int typenum) {
  std::int64_t const dims[2] = {static_cast<std::int64_t>(count), 1};
  return newArray(1, dims, typenum);
}

}  // namespace pydetail

using pydetail::dataOf;
using pydetail::newArray;

namespace {

template <class E>
py::object single(E value, int typenum) {
  py::object array = newArray(1, typenum);
  *dataOf<E>(array) = value;
  return array;
}

template <class E>
py::object vectorArray(std::vector<E> const& values, int typenum) {
  py::object array = newArray(values.size(), typenum);
  if (!values.empty()) std::memcpy(dataOf<E>(array), values.data(), values.size() * sizeof(E));
  return array;
}

py::list textList(std::vector<std::string> const& texts) {
  py::list list;
  for (auto const& text : texts) list.append(pythonText(text));
  return list;
}

}  // namespace

PyData::PyData(QxNodeNone const&) : object_(py::list()) {}

PyData::PyData(std::uint64_t value) : object_(single(value, NPY_UINT64)) {}
PyData::PyData(std::uint32_t value) : object_(single(value, NPY_UINT32)) {}
PyData::PyData(double value) : object_(single(value, NPY_FLOAT64)) {}
PyData::PyData(std::string const& text) : object_(pythonText(text)) {}
PyData::PyData(std::vector<std::string> const& texts) : object_(textList(texts)) {}
PyData::PyData(std::vector<double> const& values) : object_(vectorArray(values, NPY_FLOAT64)) {}
PyData::PyData(std::vector<std::uint32_t> const& values) : object_(vectorArray(values, NPY_UINT32)) {}
PyData::PyData(std::vector<std::uint64_t> const& values) : object_(vectorArray(values, NPY_UINT64)) {}

PyData::PyData(ChunkHeader const& header) {
  // Every value first, then the dict in its fixed key order.
  py::object systemTime = PyData(header.systemTime).object_;
  py::object created = PyData(header.createdTimestamp).object_;
  py::object changed = PyData(header.changedTimestamp).object_;
  py::object flags = PyData(header.flags).object_;
  py::object moduleFlags = PyData(header.moduleFlags).object_;
  py::object chunkSize = PyData(header.chunkSizeBytes).object_;
  py::object name = PyData(header.name).object_;
  py::object status = PyData(header.status).object_;
  py::object groupIndex = PyData(header.groupIndex).object_;
  py::object color = PyData(header.color).object_;
  py::object activeRow = PyData(header.activeRow).object_;
  py::object triggerNumber = PyData(header.triggerNumber).object_;
  py::object gridRows = PyData(header.gridRows).object_;
  py::object gridCols = PyData(header.gridCols).object_;
  py::object gridMode = PyData(header.gridMode).object_;
  py::object gridOperation = PyData(header.gridOperation).object_;
  py::object gridDirection = PyData(header.gridDirection).object_;
  py::object gridRepetitions = PyData(header.gridRepetitions).object_;
  py::object gridColDelta = PyData(header.gridColDelta).object_;
  py::object gridColOffset = PyData(header.gridColOffset).object_;
  py::object gridRowDelta = PyData(header.gridRowDelta).object_;
  py::object gridRowOffset = PyData(header.gridRowOffset).object_;
  py::object bandwidth = PyData(header.bandwidth).object_;
  py::object center = PyData(header.center).object_;
  py::object nenbw = PyData(header.nenbw).object_;

  py::dict dict;
  dict["systemtime"] = systemTime;
  dict["createdtimestamp"] = created;
  dict["changedtimestamp"] = changed;
  dict["flags"] = flags;
  dict["moduleflags"] = moduleFlags;
  dict["chunksizebytes"] = chunkSize;
  dict["name"] = name;
  dict["status"] = status;
  dict["groupindex"] = groupIndex;
  dict["color"] = color;
  dict["activerow"] = activeRow;
  dict["triggernumber"] = triggerNumber;
  dict["gridrows"] = gridRows;
  dict["gridcols"] = gridCols;
  dict["gridmode"] = gridMode;
  dict["gridoperation"] = gridOperation;
  dict["griddirection"] = gridDirection;
  dict["gridrepetitions"] = gridRepetitions;
  dict["gridcoldelta"] = gridColDelta;
  dict["gridcoloffset"] = gridColOffset;
  dict["gridrowdelta"] = gridRowDelta;
  dict["gridrowoffset"] = gridRowOffset;
  dict["bandwidth"] = bandwidth;
  dict["center"] = center;
  dict["nenbw"] = nenbw;
  object_ = std::move(dict);
}

PyChunkHeader::PyChunkHeader(std::shared_ptr<ChunkHeader> const& header, std::size_t samples)
    : dimensions_{static_cast<std::int64_t>(samples), 1} {
  if (header) processChunkHeader(*header);
}

void PyChunkHeader::processChunkHeader(ChunkHeader const& header) {
  std::uint64_t const rows = header.gridRows;
  std::uint64_t const cols = header.gridCols;
  // A grid that does not hold exactly the chunk's samples would put samples
  // outside the array (or leave cells unset): such chunks stay one-dimensional.
  if ((rows != 0 || cols != 0) && rows * cols == static_cast<std::uint64_t>(dimensions_[0])) {
    rank_ = 2;
    dimensions_[0] = static_cast<std::int64_t>(rows);
    dimensions_[1] = static_cast<std::int64_t>(cols);
  }
  if (isValid(header)) fields_["header"] = PyData(header).object();
}

PyData::PyData(ContinuousTime const& continuity) {
  py::dict dict;
  dict["trigger"] = py::int_(continuity.trigger);
  dict["dataloss"] = py::bool_(continuity.dataLoss);
  dict["blockloss"] = py::bool_(continuity.blockLoss);
  dict["ratechange"] = py::bool_(continuity.rateChange);
  dict["invalidtimestamp"] = py::bool_(continuity.invalidTimestamp);
  dict["mindelta"] = py::int_(continuity.minDelta);
  if (continuity.dataLoss) TOLVA_LOG(warning) << "Data loss detected. Check data loss indicators.";
  if (continuity.invalidTimestamp) {
    TOLVA_LOG(warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  object_ = std::move(dict);
}

PyData::PyData(CoreDemodSample const& sample) {
  py::dict dict;
  dict["timestamp"] = PyData(sample.timestamp).object_;
  dict["x"] = PyData(sample.x).object_;
  dict["y"] = PyData(sample.y).object_;
  dict["frequency"] = PyData(sample.frequency).object_;
  dict["phase"] = PyData(sample.phase).object_;
  dict["dio"] = PyData(sample.dio).object_;
  dict["trigger"] = PyData(sample.trigger).object_;
  dict["auxin0"] = PyData(sample.auxin0).object_;
  dict["auxin1"] = PyData(sample.auxin1).object_;
  object_ = std::move(dict);
}

PyData::PyData(CoreDioSample const& sample) {
  py::dict dict;
  dict["timestamp"] = PyData(sample.timestamp).object_;
  dict["dio"] = PyData(sample.bits).object_;
  object_ = std::move(dict);
}

PyData::PyData(CoreAuxInSample const& sample) {
  py::dict dict;
  dict["timestamp"] = PyData(sample.timestamp).object_;
  dict["ch0"] = PyData(sample.ch0).object_;
  dict["ch1"] = PyData(sample.ch1).object_;
  object_ = std::move(dict);
}

PyData::PyData(CoreDiscoveryProperty const& property) {
  py::object timestamp = py::int_(property.timestamp);
  py::object deviceId = pythonText(property.deviceid);
  py::object deviceType = pythonText(property.devicetype);
  py::object serverAddress = pythonText(property.serveraddress);
  py::object serverPort = py::int_(property.serverport);
  py::object apiLevel = py::int_(static_cast<std::uint32_t>(property.apilevel));
  py::object serverVersion = pythonText(property.serverversion);
  py::object minClientRev = py::int_(property.minclientrev);
  py::object discoverable = py::bool_(property.discoverable);
  py::object interfaces = textList(property.interfaces);
  py::object connected = pythonText(property.connected);
  py::object available = py::bool_(property.available);
  py::object owner = pythonText(property.owner);
  py::object status = pythonText(property.status);
  py::object statusFlags = py::int_(property.statusflags);
  py::object options = textList(property.options);
  py::object firmwareRev = py::int_(property.firmwarerev);
  py::object minServerRev = py::int_(property.minserverrev);

  py::dict dict;
  dict["timestamp"] = timestamp;
  dict["deviceid"] = deviceId;
  dict["devicetype"] = deviceType;
  dict["serveraddress"] = serverAddress;
  dict["serverport"] = serverPort;
  dict["apilevel"] = apiLevel;
  dict["serverversion"] = serverVersion;
  dict["minclientrev"] = minClientRev;
  dict["discoverable"] = discoverable;
  dict["interfaces"] = interfaces;
  dict["connected"] = connected;
  dict["available"] = available;
  dict["owner"] = owner;
  dict["status"] = status;
  dict["statusflags"] = statusFlags;
  dict["options"] = options;
  dict["firmwarerev"] = firmwareRev;
  dict["minserverrev"] = minServerRev;
  object_ = std::move(dict);
}

}  // namespace tolva
