/*
 * Answers for the sweeper while no device is set. The two listing calls work, through a
 * ModuleNodeProps built from the sweeper's parameter listing. Every other do... override goes
 * straight to throwDeviceNotSet and so raises a QXAPIException, whatever its arguments. pre asks
 * the loop to stop, as there is nothing to run.
 */
#include "modules/sweeper/null_sweeper.h"

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "modules/sweeper/sweeper_nodes.h"

namespace tolva::detail {

namespace {

// The [[noreturn]] attribute matters: overrides with a return type, even those returning a
// reference such as doCurrentNode, have no return statement and rely on this call never coming
// back.
[[noreturn]] void throwDeviceNotSet() {
  BOOST_THROW_EXCEPTION(QXAPIException("Device has not been set. The parameter 'device' must be set to a device ID "
                                       "in order for the sweeper module to work."));
}

}  // namespace

NullSweeper::NullSweeper(std::string const& name, threading::ExceptionCarrier& carrier) : CoreModule(name, carrier) {}

NullSweeper::~NullSweeper() = default;

// Requests the stop before any work, since a pass through doExecute could only throw.
void NullSweeper::pre() { requestLoopStop(); }

// Built at the first listing and kept until the object is destroyed, so the returned reference
// stays valid across later calls. name() is read only at that first call.
ModuleNodeProps& NullSweeper::nodeProps() {
  if (!nodePropsCache) {
    nodePropsCache = std::make_unique<ModuleNodeProps>(name(), sweeperParameterListing());
  }
  return *nodePropsCache;
}

std::vector<std::string> NullSweeper::doListNodes(std::string const& path, unsigned int flags) {
  return nodeProps().listNodes(path, flags);
}

std::string NullSweeper::doListNodesJson(std::string const& path, unsigned int flags) {
  return nodeProps().listNodesJson(path, flags);
}

// Even the plain queries below throw: doFinished and doProgress give no false or 0 that a caller
// could take for an idle sweep.
void NullSweeper::doExecute() { throwDeviceNotSet(); }
void NullSweeper::doTrigger() { throwDeviceNotSet(); }
void NullSweeper::doFinish() { throwDeviceNotSet(); }
bool NullSweeper::doFinished() const { throwDeviceNotSet(); }
double NullSweeper::doProgress() const { throwDeviceNotSet(); }
bool NullSweeper::doTimestamp(std::uint64_t&) { throwDeviceNotSet(); }
void NullSweeper::doSubscribe(std::string const&) { throwDeviceNotSet(); }
void NullSweeper::doUnsubscribe(std::string const&) { throwDeviceNotSet(); }
void NullSweeper::doSet(std::string const&, std::string const&) { throwDeviceNotSet(); }
void NullSweeper::doSet(std::string const&, std::int64_t) { throwDeviceNotSet(); }
void NullSweeper::doSet(std::string const&, double) { throwDeviceNotSet(); }
void NullSweeper::doSet(std::string const&, std::complex<double> const&) { throwDeviceNotSet(); }
void NullSweeper::doSet(std::string const&, CoreVectorData const&) { throwDeviceNotSet(); }
CoreNodeTree NullSweeper::doGetNodes(std::string const&) { throwDeviceNotSet(); }
std::int64_t NullSweeper::doGetInt(std::string const&) { throwDeviceNotSet(); }
double NullSweeper::doGetDouble(std::string const&) { throwDeviceNotSet(); }
std::complex<double> NullSweeper::doGetComplex(std::string const&) { throwDeviceNotSet(); }
std::string NullSweeper::doGetString(std::string const&) { throwDeviceNotSet(); }
CoreVectorData NullSweeper::doGetVector(std::string const&) { throwDeviceNotSet(); }
void NullSweeper::doSave(std::string const&) { throwDeviceNotSet(); }
void NullSweeper::doSaveNodes(CoreNodeTree, std::string const&, FileFormatProperties const&, DeviceType const&) {
  throwDeviceNotSet();
}
void NullSweeper::doReadNodes(CoreNodeTree&) { throwDeviceNotSet(); }
void NullSweeper::doReadAndCache(std::string const&) { throwDeviceNotSet(); }
void NullSweeper::doSelectNextNode(std::string&, QXValueType_enum&, std::size_t&) { throwDeviceNotSet(); }
CoreNodeTree::const_iterator& NullSweeper::doCurrentNode() { throwDeviceNotSet(); }
PointerRepository& NullSweeper::doModuleEventRepository() { throwDeviceNotSet(); }

}  // namespace tolva::detail
