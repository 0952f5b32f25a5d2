// Modules by handle: creation, lookup, the forwarded module operations and
// the parameter setters that convert raw caller vectors.

#include <cstring>
#include <exception>
#include <limits>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "session/api_session.h"
#include "session/core_module.h"

namespace tolva {
namespace {

[[noreturn]] void throwNoModule() { BOOST_THROW_EXCEPTION(Exception("No module found for the handle specified.")); }

}  // namespace

// ---- creation

QXModuleHandle ApiSession::makeModule(CoreModuleType type) { return state("makeModule").moduleMap.makeModule(type); }

void ApiSession::makeModule(QXModuleHandle& handle, std::string const& name) {
  handle = makeModule(getModuleType(name));
}

CoreModuleType ApiSession::getModuleType(std::string const& name) {
  try {
    return ::tolva::getModuleType(name, apiType());
  } catch (Exception const&) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(name));
  }
}

QXModuleHandle ApiSession::record_deprecated(double duration, unsigned flags) {
  return state("record_deprecated").moduleMap.makeDeprecatedRecorderModule(duration, flags);
}

QXModuleHandle ApiSession::sweep() { return makeModule(CoreModuleType::Sweeper); }
QXModuleHandle ApiSession::zoomFft() { return makeModule(CoreModuleType::ZoomFft); }
QXModuleHandle ApiSession::record() { return makeModule(CoreModuleType::Recorder); }
QXModuleHandle ApiSession::pllAdvisor() { return makeModule(CoreModuleType::PllAdvisor); }
QXModuleHandle ApiSession::pidAdvisor() { return makeModule(CoreModuleType::PidAdvisor); }
QXModuleHandle ApiSession::deviceSettings() { return makeModule(CoreModuleType::DeviceSettings); }
QXModuleHandle ApiSession::precompensationAdvisor() { return makeModule(CoreModuleType::PrecompensationAdvisor); }
QXModuleHandle ApiSession::saveEngine() { return makeModule(CoreModuleType::SaveEngine); }
QXModuleHandle ApiSession::awgModule() { return makeModule(CoreModuleType::Awg); }
QXModuleHandle ApiSession::impedanceModule() { return makeModule(CoreModuleType::Impedance); }
QXModuleHandle ApiSession::multiDeviceSyncModule() { return makeModule(CoreModuleType::MultiDeviceSync); }
QXModuleHandle ApiSession::scopeModule() { return makeModule(CoreModuleType::Scope); }
QXModuleHandle ApiSession::dataAcquisitionModule() { return makeModule(CoreModuleType::DataAcquisition); }
QXModuleHandle ApiSession::quantumAnalyzerModule() { return makeModule(CoreModuleType::QuantumAnalyzer); }

// ---- lookup

CoreModule& ApiSession::getModuleByHandle(QXModuleHandle handle) {
  auto& map = state("getModuleByHandle").moduleMap;
  map.rethrowFailure(handle);
  auto const found = map.find(handle);
  if (found == map.end()) throwNoModule();
  return *found->second;
}

// ---- forwarded operations

void ApiSession::execute(QXModuleHandle handle) {
  auto& module = getModuleByHandle(handle);
  if (module.isStopRequested()) {
    // A thread that was only asked to stop refuses to start until the stop
    // has completed: finish it (a join of an ending thread), then start.
    module.stop();
    module.start();
  }
  module.execute();
}

void ApiSession::clear(QXModuleHandle handle) {
  auto& map = state("clear").moduleMap;
  auto const found = map.find(handle);
  if (found == map.end()) throwNoModule();
  found->second->requestStop();
  // The module goes first; then the oldest failure its threads left unreported (a failed run, or a save asked
  // for before the clear that it could not write) fails the clear.
  if (auto failure = map.erase(handle)) std::rethrow_exception(failure);
}

void ApiSession::finish(QXModuleHandle handle) { getModuleByHandle(handle).finish(); }

bool ApiSession::finished(QXModuleHandle handle) { return getModuleByHandle(handle).finished(); }

double ApiSession::progress(QXModuleHandle handle) { return getModuleByHandle(handle).progress(); }

std::string ApiSession::waitNotice(QXModuleHandle handle) {
  auto const& map = state("waitNotice").moduleMap;
  auto const found = map.find(handle);
  return found == map.end() ? std::string() : found->second->waitNoticeText();
}

void ApiSession::trigger(QXModuleHandle handle) { getModuleByHandle(handle).trigger(); }

void ApiSession::save(QXModuleHandle handle, std::string const& fileName) { getModuleByHandle(handle).save(fileName); }

void ApiSession::subscribe(QXModuleHandle handle, std::string const& path) {
  getModuleByHandle(handle).subscribe(path);
}

void ApiSession::unsubscribe(QXModuleHandle handle, std::string const& path) {
  getModuleByHandle(handle).unsubscribe(path);
}

void ApiSession::read(QXModuleHandle handle, CoreNodeTree& tree) { getModuleByHandle(handle).readNodes(tree); }

void ApiSession::readAndCache(QXModuleHandle handle, std::string const& path) {
  getModuleByHandle(handle).readAndCache(path);
}

void ApiSession::selectNextNode(QXModuleHandle handle, std::string& path, QXValueType_enum& type,
                                std::size_t& count) {
  getModuleByHandle(handle).selectNextNode(path, type, count);
}

CoreNodeTree::const_iterator& ApiSession::getCurrentNode(QXModuleHandle handle) {
  return getModuleByHandle(handle).currentNode();
}

PointerRepository& ApiSession::getModuleEventRepository(QXModuleHandle handle) {
  return getModuleByHandle(handle).moduleEventRepository();
}

CoreNodeTree ApiSession::get(QXModuleHandle handle, std::string const& path) {
  return getModuleByHandle(handle).getNodes(path);
}

std::int64_t ApiSession::getInt(QXModuleHandle handle, std::string const& path) {
  return getModuleByHandle(handle).getInt(path);
}

double ApiSession::getDouble(QXModuleHandle handle, std::string const& path) {
  return getModuleByHandle(handle).getDouble(path);
}

std::string ApiSession::getString(QXModuleHandle handle, std::string const& path) {
  return getModuleByHandle(handle).getString(path);
}

std::vector<std::string> ApiSession::listNodes(QXModuleHandle handle, std::string const& path, unsigned flags) {
  return getModuleByHandle(handle).listNodes(path, flags);
}

std::string ApiSession::listNodesJson(QXModuleHandle handle, std::string const& path, unsigned flags) {
  return getModuleByHandle(handle).listNodesJson(path, flags);
}

// ---- parameter sets

template <class Value>
void ApiSession::setModuleParameter(char const* operation, QXModuleHandle handle, std::string const& path,
                                    Value const& value) {
  auto& map = state(operation).moduleMap;
  auto const found = map.find(handle);
  if (found == map.end()) {
    BOOST_THROW_EXCEPTION(Exception("Illegal module handle encountered in attempt to set parameter '" + path + "'."));
  }
  found->second->set(path, value);
  // The module thread may have refused the value meanwhile.
  map.rethrowFailure(handle);
}

void ApiSession::setDouble(QXModuleHandle handle, std::string const& path, double value) {
  setModuleParameter("setDouble", handle, path, value);
}

void ApiSession::setInt(QXModuleHandle handle, std::string const& path, std::int64_t value) {
  setModuleParameter("setInt", handle, path, value);
}

void ApiSession::setComplex(QXModuleHandle handle, std::string const& path, std::complex<double> const& value) {
  setModuleParameter("setComplex", handle, path, value);
}

void ApiSession::setByte(QXModuleHandle handle, std::string const& path, std::string const& value) {
  setModuleParameter("setByte", handle, path, value);
}

void ApiSession::setVector(QXModuleHandle handle, std::string const& path, void const* data,
                           QXVectorElementType_enum type, std::size_t count) {
  CoreVectorData vector;
  dispatchOnVectorType(type, SetVectorDispatcher{vector, data, count});
  setModuleParameter("setVector", handle, path, vector);
}

void ApiSession::getVector(QXModuleHandle handle, std::string const& path, void* buffer, std::size_t& length,
                           QXVectorElementType_enum& type, std::size_t& count) {
  CoreVectorData const vector = getModuleByHandle(handle).getVector(path);
  type = vector.elementType;
  auto const& bytes = vector.vectorData();
  std::size_t const needed = bytes ? bytes->size() : 0;
  if (needed > length) {
    length = needed;
    count = 0;
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  if (needed != 0 && buffer == nullptr) BOOST_THROW_EXCEPTION(ApiNullPointerException());
  count = static_cast<std::size_t>(vector.getSize());
  if (needed != 0) std::memcpy(buffer, bytes->data(), needed);
}

// ---- raw vectors

template <class Element>
void SetVectorDispatcher::apply() const {
  if (count != 0 && data == nullptr) BOOST_THROW_EXCEPTION(ApiNullPointerException());
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(Element)) {
    BOOST_THROW_EXCEPTION(ApiLengthException("a vector of " + std::to_string(count) + " elements"));
  }
  std::vector<Element> values(count);
  if (count != 0) std::memcpy(values.data(), data, count * sizeof(Element));
  target = CoreVectorData(values);
}

void dispatchOnVectorType(QXVectorElementType_enum type, SetVectorDispatcher const& dispatcher) {
  switch (static_cast<std::uint32_t>(type)) {
    case QXVET_UINT8:
    case QXVET_ASCIIZ:
      return dispatcher.apply<std::uint8_t>();
    case QXVET_UINT16:
      return dispatcher.apply<std::uint16_t>();
    case QXVET_UINT32:
      return dispatcher.apply<std::uint32_t>();
    case QXVET_UINT64:
      return dispatcher.apply<std::uint64_t>();
    case QXVET_FLOAT:
      return dispatcher.apply<float>();
    case QXVET_DOUBLE:
      return dispatcher.apply<double>();
    case QXVET_COMPLEX_FLOAT:
      return dispatcher.apply<std::complex<float>>();
    case QXVET_COMPLEX_DOUBLE:
      return dispatcher.apply<std::complex<double>>();
    default:
      BOOST_THROW_EXCEPTION(QXTypeMismatchException("Unknown vector element type " +
                                                    std::to_string(static_cast<std::uint32_t>(type))));
  }
}

}  // namespace tolva
