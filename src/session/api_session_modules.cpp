// Modules by handle: creation, lookup, the forwarded module operations and
// the parameter setters that convert raw caller vectors.

#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "session/api_session.h"
#include "session/core_module.h"

namespace tolva {
namespace {

// Marked noreturn, as callers go on to use the looked-up result right after it without a further
// check.
[[noreturn]] void throwNoModule() { BOOST_THROW_EXCEPTION(Exception("No module found for the handle specified.")); }

}  // namespace

// ---- creation

QXModuleHandle ApiSession::makeModule(CoreModuleType type) { return state("makeModule").moduleMap.makeModule(type); }

void ApiSession::makeModule(QXModuleHandle& handle, std::string const& name) {
  // The handle is assigned last, so it keeps its old value when the name is unknown or there is no
  // connection.
  handle = makeModule(getModuleType(name));
}

CoreModuleType ApiSession::getModuleType(std::string const& name) {
  try {
    // The qualification picks the free function, which also takes the API type; the plain name
    // would find this member instead. Any tolva Exception from it is turned into
    // ApiNotFoundException carrying the name, while other exceptions pass through.
    return ::tolva::getModuleType(name, apiType());
  } catch (Exception const&) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(name));
  }
}

QXModuleHandle ApiSession::record_deprecated(double duration, unsigned flags) {
  // Goes to the module map directly, since makeModule() has no way to pass the duration and the
  // flags.
  return state("record_deprecated").moduleMap.makeDeprecatedRecorderModule(duration, flags);
}

// This and the creators below all go through makeModule(), so without a connection the error names
// "makeModule" and not the method that was called.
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

detail::ModuleMap::Use ApiSession::useModule(QXModuleHandle handle) {
  // Named as the lookup of every module operation.
  auto used = state("getModuleByHandle").moduleMap.use(handle);
  // An empty result means that the handle is not registered. It has to be ruled out before the
  // dereferences below.
  if (!used) throwNoModule();
  // A failure left by an earlier run is thrown before the new operation starts. The hold on the
  // module is released as the exception leaves.
  used->rethrowFailure();
  // Moves the hold out to the caller, so that the module stays held without a gap between the
  // lookup and the work.
  return std::move(*used);
}

// The local hold lives until work has returned, which keeps the module in place for the whole
// call. decltype(auto) passes a reference result on as a reference; getModuleByHandle() needs
// that, as plain auto would try to return a copy of the module.
template <class Work>
decltype(auto) ApiSession::onModule(QXModuleHandle handle, Work&& work) {
  auto const used = useModule(handle);
  return std::forward<Work>(work)(used.module());
}

// Checks for failures twice, before and after the read. When the second check throws, the value
// just read is lost, which is harmless for something that can be read again but would lose data
// that the read had removed from the module. The result is a local, so it is returned by value.
template <class Work>
auto ApiSession::readFromModule(QXModuleHandle handle, Work&& work) {
  auto const used = useModule(handle);
  auto value = std::forward<Work>(work)(used.module());
  // A module's thread shows a failure's effects (a command's end, say) and hands the failure over as one step
  // to its reads: a value that shows the effects comes with the failure carried, raised here.
  used.rethrowFailure();
  return value;
}

CoreModule& ApiSession::getModuleByHandle(QXModuleHandle handle) {
  // The explicit return type is needed: without it the lambda would return the module by value.
  // The hold ends with this call, so the reference alone does not keep the module alive.
  return onModule(handle, [](CoreModule& module) -> CoreModule& { return module; });
}

// ---- forwarded operations

void ApiSession::execute(QXModuleHandle handle) {
  // Stop, start and execute run under a single hold, so a clear() from another thread cannot
  // remove the module between them.
  onModule(handle, [](CoreModule& module) {
    if (module.isStopRequested()) {
      // A thread that was only asked to stop refuses to start until the stop
      // has completed: finish it (a join of an ending thread), then start.
      module.stop();
      module.start();
    }
    module.execute();
  });
}

void ApiSession::clear(QXModuleHandle handle) {
  // The result has two levels. An empty outer value means that the handle was unknown; a null
  // pointer inside means that the module was removed with no failure left. When a failure is
  // thrown, the module is gone all the same, and a second clear() of the handle reports that no
  // module was found.
  auto const failure = state("clear").moduleMap.erase(handle);
  if (!failure) throwNoModule();
  // The module is gone; the oldest failure its threads left unreported (a failed run, or a save asked for
  // before the clear that it could not write) fails the clear.
  if (*failure) std::rethrow_exception(*failure);
}

void ApiSession::finish(QXModuleHandle handle) {
  // A failure already stored is thrown by the lookup, and finish() of the module is then not
  // reached in this call.
  onModule(handle, [](CoreModule& module) { module.finish(); });
}

bool ApiSession::finished(QXModuleHandle handle) {
  // If the run ends by a failure while this is being asked, the caller gets the exception and not
  // a plain true.
  return readFromModule(handle, [](CoreModule& module) { return module.finished(); });
}

double ApiSession::progress(QXModuleHandle handle) {
  return readFromModule(handle, [](CoreModule& module) { return module.progress(); });
}

std::string ApiSession::waitNotice(QXModuleHandle handle) {
  // Asks the map directly and not through useModule(), which would throw a stored failure or an
  // unknown handle. A missing connection still throws.
  auto const used = state("waitNotice").moduleMap.use(handle);
  return used ? used->module().waitNoticeText() : std::string();
}

std::string ApiSession::takeDataNotice(QXModuleHandle handle) {
  auto const used = state("takeDataNotice").moduleMap.use(handle);
  return used ? used->module().takeDataNotice() : std::string();
}

void ApiSession::trigger(QXModuleHandle handle) {
  onModule(handle, [](CoreModule& module) { module.trigger(); });
}

void ApiSession::save(QXModuleHandle handle, std::string const& fileName) {
  onModule(handle, [&](CoreModule& module) { module.save(fileName); });
}

void ApiSession::subscribe(QXModuleHandle handle, std::string const& path) {
  onModule(handle, [&](CoreModule& module) { module.subscribe(path); });
}

void ApiSession::unsubscribe(QXModuleHandle handle, std::string const& path) {
  onModule(handle, [&](CoreModule& module) { module.unsubscribe(path); });
}

void ApiSession::read(QXModuleHandle handle, CoreNodeTree& tree) {
  // Uses onModule() and not readFromModule(): a failure arriving during the read must not discard
  // data already moved into the tree. It stays with the module and is thrown by a later call that
  // consults the carrier.
  onModule(handle, [&](CoreModule& module) { module.readNodes(tree); });
}

void ApiSession::readAndCache(QXModuleHandle handle, std::string const& path) {
  onModule(handle, [&](CoreModule& module) { module.readAndCache(path); });
}

void ApiSession::selectNextNode(QXModuleHandle handle, std::string& path, QXValueType_enum& type,
                                std::size_t& count) {
  onModule(handle, [&](CoreModule& module) { module.selectNextNode(path, type, count); });
}

CoreNodeTree::const_iterator& ApiSession::getCurrentNode(QXModuleHandle handle) {
  // The module is no longer held when currentNode() runs, nor while the caller uses the iterator.
  // The caller must not clear the module until it is done with the reference.
  return getModuleByHandle(handle).currentNode();
}

PointerRepository& ApiSession::getModuleEventRepository(QXModuleHandle handle) {
  return getModuleByHandle(handle).moduleEventRepository();
}

CoreNodeTree ApiSession::get(QXModuleHandle handle, std::string const& path) {
  return readFromModule(handle, [&](CoreModule& module) { return module.getNodes(path); });
}

std::int64_t ApiSession::getInt(QXModuleHandle handle, std::string const& path) {
  return readFromModule(handle, [&](CoreModule& module) { return module.getInt(path); });
}

double ApiSession::getDouble(QXModuleHandle handle, std::string const& path) {
  return readFromModule(handle, [&](CoreModule& module) { return module.getDouble(path); });
}

std::string ApiSession::getString(QXModuleHandle handle, std::string const& path) {
  return readFromModule(handle, [&](CoreModule& module) { return module.getString(path); });
}

std::vector<std::string> ApiSession::listNodes(QXModuleHandle handle, std::string const& path, unsigned flags) {
  // Only failures stored before the call are thrown here; one that arrives during the listing
  // waits for a later call.
  return onModule(handle, [&](CoreModule& module) { return module.listNodes(path, flags); });
}

std::string ApiSession::listNodesJson(QXModuleHandle handle, std::string const& path, unsigned flags) {
  return onModule(handle, [&](CoreModule& module) { return module.listNodesJson(path, flags); });
}

// ---- parameter sets

template <class Value>
void ApiSession::setModuleParameter(char const* operation, QXModuleHandle handle, std::string const& path,
                                    Value const& value) {
  // Works like useModule() but does not look at stored failures yet, so an old failure does not
  // keep the new value from being set. The operation name is used only in the error for a missing
  // connection.
  auto const used = state(operation).moduleMap.use(handle);
  if (!used) {
    BOOST_THROW_EXCEPTION(Exception("Illegal module handle encountered in attempt to set parameter '" + path + "'."));
  }
  // The type of value selects the overload of set(). As the failure check comes after it, an
  // exception from there does not mean that the value was not handed over, and it may stem from an
  // earlier run.
  used->module().set(path, value);
  // The module thread may have refused the value meanwhile.
  used->rethrowFailure();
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
  // The bytes travel as a std::string, which carries its own length.
  setModuleParameter("setByte", handle, path, value);
}

void ApiSession::setVector(QXModuleHandle handle, std::string const& path, void const* data,
                           QXVectorElementType_enum type, std::size_t count) {
  CoreVectorData vector;
  // Runs before the handle and the connection are looked up, so a bad type or a null pointer is
  // reported first, whatever the handle. The elements are copied into vector here, and the
  // caller's buffer is not needed after the return.
  dispatchOnVectorType(type, SetVectorDispatcher{vector, data, count});
  setModuleParameter("setVector", handle, path, vector);
}

void ApiSession::getVector(QXModuleHandle handle, std::string const& path, void* buffer, std::size_t& length,
                           QXVectorElementType_enum& type, std::size_t& count) {
  // Takes its own copy under the hold; the sizes and the copying below no longer need the module.
  CoreVectorData const vector = onModule(handle, [&](CoreModule& module) { return module.getVector(path); });
  // Set before the size check, so a caller whose buffer is too small learns the element type along
  // with the size.
  type = vector.elementType;
  auto const& bytes = vector.vectorData();
  std::size_t const needed = bytes ? bytes->size() : 0;
  // length is in bytes, count in elements. Ten doubles need 80 bytes: with a length of 64 the
  // caller gets length 80, count 0 and the exception, and can retry with 80 bytes. The test comes
  // before the null check, so a null buffer with length 0 serves to ask for the size. On success
  // length is left as the caller gave it.
  if (needed > length) {
    length = needed;
    count = 0;
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  if (needed != 0 && buffer == nullptr) BOOST_THROW_EXCEPTION(ApiNullPointerException());
  count = static_cast<std::size_t>(vector.getSize());
  // Skipped for an empty vector, where bytes may be null and must not be dereferenced.
  if (needed != 0) std::memcpy(buffer, bytes->data(), needed);
}

// ---- raw vectors

template <class Element>
void SetVectorDispatcher::apply() const {
  // A null pointer is fine with a count of 0 and gives an empty vector.
  if (count != 0 && data == nullptr) BOOST_THROW_EXCEPTION(ApiNullPointerException());
  // Keeps count * sizeof(Element) below from wrapping. With a 64-bit size_t and 8-byte elements, a
  // count of 2^61 would come to 2^64 bytes, which wraps to 0. Dividing the maximum avoids the
  // overflow in the test itself.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(Element)) {
    BOOST_THROW_EXCEPTION(ApiLengthException("a vector of " + std::to_string(count) + " elements"));
  }
  std::vector<Element> values(count);
  // Copied as bytes, so the caller's data need not be aligned for Element.
  if (count != 0) std::memcpy(values.data(), data, count * sizeof(Element));
  // Assigned last: if a check or the allocation throws, target stays as it was.
  target = CoreVectorData(values);
}

void dispatchOnVectorType(QXVectorElementType_enum type, SetVectorDispatcher const& dispatcher) {
  // Switches on the number because a caller can pass a value that the enumeration does not name;
  // such values reach the default branch and throw before target is touched.
  switch (static_cast<std::uint32_t>(type)) {
    case QXVET_UINT8:
    // Text takes the same path as UINT8. No terminator is searched for or added; count alone sets
    // the length.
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
