#include "modules/sweeper/sweeper.h"

#include <algorithm>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/path_signal_pair.h"
#include "modules/framework/module_node_props.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/lockin_sweeper.h"
#include "modules/sweeper/null_sweeper.h"
#include "modules/sweeper/sweeper_nodes.h"

namespace tolva {

namespace detail {

std::shared_ptr<CoreModule> makeSweeperModule(std::vector<std::string> const& devices, std::string const& name,
                                              threading::ExceptionCarrier& carrier, ClientSession& session,
                                              std::string const& baseDirectory, std::string const& factoryText) {
  auto const families = getDeviceFamilies(getDeviceTypes(devices, session));
  if (std::all_of(families.begin(), families.end(), &GeneralSweeper::isSupported)) {
    return GeneralSweeper::makeShared(name, carrier, session, baseDirectory, factoryText);
  }
  if (std::all_of(families.begin(), families.end(), &LockinSweeper::isSupported)) {
    return LockinSweeper::makeShared(name, carrier, session, baseDirectory, factoryText);
  }
  BOOST_THROW_EXCEPTION(QXAPIException(makeUnsupportedFamiliesErrorMessage(families)));
}

}  // namespace detail

Sweeper::Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session, std::string baseDirectory,
                 std::string factoryText)
    : CoreModule(detail::kSweeperModuleName, carrier),
      engine(detail::NullSweeper::makeShared(detail::kSweeperModuleName, carrier)),
      carrier(carrier),
      session(session),
      baseDirectory(std::move(baseDirectory)),
      factoryText(std::move(factoryText)) {}

Sweeper::~Sweeper() = default;

std::shared_ptr<CoreModule> Sweeper::currentEngine() const {
  std::lock_guard lock(engineMutex);
  return engine;
}

bool Sweeper::hasThrown() const { return currentEngine()->hasThrown(); }
std::string Sweeper::doWaitNoticeText() const { return currentEngine()->waitNoticeText(); }
bool Sweeper::isStopRequested() const { return currentEngine()->isStopRequested(); }
bool Sweeper::isRunning() const { return currentEngine()->isRunning(); }

void Sweeper::pre() {
  requestLoopStop();
  std::lock_guard lock(engineMutex);
  // A facade started again starts its engine again.
  if (!placeholderActive && !engine->isRunning()) addStartChild(engine);
}

void Sweeper::makeImpl(detail::DeviceListSource const& source) {
  if (!placeholderActive) return;
  auto const devices = std::visit(
      [this](auto const& text) {
        if constexpr (std::is_same_v<std::decay_t<decltype(text)>, detail::ConstRefTypedValue<detail::PathTag>>) {
          return detail::getDeviceList(text.get(), session);
        } else {
          return detail::splitDevices(text.get());
        }
      },
      source);
  auto made = detail::makeSweeperModule(devices, detail::kSweeperModuleName, carrier, session, baseDirectory,
                                        factoryText);
  std::lock_guard lock(engineMutex);
  engine = std::move(made);
  addStartChild(engine);
  placeholderActive = false;
}

void Sweeper::doSet(std::string const& path, std::string const& value) {
  auto const name = getLocalPath(detail::kSweeperModuleName, path).substr(1);
  if (name == detail::SweeperNodes::device.name) {
    makeImpl(detail::ConstRefTypedValue<detail::DevicesTag>(value));
  } else if (name == detail::SweeperNodes::gridNode.name && !extractDeviceFromPath(value).empty()) {
    makeImpl(detail::ConstRefTypedValue<detail::PathTag>(value));
  }
  engine->set(path, value);
}

void Sweeper::doSubscribe(std::string const& path) {
  makeImpl(detail::ConstRefTypedValue<detail::PathTag>(path));
  engine->subscribe(path);
}

void Sweeper::doExecute() {
  // The session starts a module whose thread ended (on an error, say) again before its execute; the facade's
  // thread starts its engine again only once it runs, which may come after this: the engine is started here,
  // so that the execute reaches a running engine (which tells a lost connection as every module does).
  if (engine->isStopRequested()) {
    engine->stop();
    engine->start();
  }
  engine->execute();
}
void Sweeper::doTrigger() { engine->trigger(); }
void Sweeper::doFinish() { engine->finish(); }
bool Sweeper::doFinished() const { return engine->finished(); }
double Sweeper::doProgress() const { return engine->progress(); }
bool Sweeper::doTimestamp(std::uint64_t& timestamp) { return engine->timestamp(timestamp); }
void Sweeper::doUnsubscribe(std::string const& path) { engine->unsubscribe(path); }
std::vector<std::string> Sweeper::doListNodes(std::string const& path, unsigned int flags) {
  return engine->listNodes(path, flags);
}
std::string Sweeper::doListNodesJson(std::string const& path, unsigned int flags) {
  return engine->listNodesJson(path, flags);
}
void Sweeper::doSet(std::string const& path, std::int64_t value) { engine->set(path, value); }
void Sweeper::doSet(std::string const& path, double value) { engine->set(path, value); }
void Sweeper::doSet(std::string const& path, std::complex<double> const& value) { engine->set(path, value); }
void Sweeper::doSet(std::string const& path, CoreVectorData const& value) { engine->set(path, value); }
CoreNodeTree Sweeper::doGetNodes(std::string const& path) { return engine->getNodes(path); }
std::int64_t Sweeper::doGetInt(std::string const& path) { return engine->getInt(path); }
double Sweeper::doGetDouble(std::string const& path) { return engine->getDouble(path); }
std::complex<double> Sweeper::doGetComplex(std::string const& path) { return engine->getComplex(path); }
std::string Sweeper::doGetString(std::string const& path) { return engine->getString(path); }
CoreVectorData Sweeper::doGetVector(std::string const& path) { return engine->getVector(path); }
void Sweeper::doSave(std::string const& fileName) { engine->save(fileName); }
void Sweeper::doSaveNodes(CoreNodeTree nodes, std::string const& fileName, FileFormatProperties const& properties,
                          DeviceType const& deviceType) {
  engine->saveNodes(std::move(nodes), fileName, properties, deviceType);
}
void Sweeper::doReadNodes(CoreNodeTree& target) { engine->readNodes(target); }
void Sweeper::doReadAndCache(std::string const& path) { engine->readAndCache(path); }
void Sweeper::doSelectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count) {
  engine->selectNextNode(path, type, count);
}
CoreNodeTree::const_iterator& Sweeper::doCurrentNode() { return engine->currentNode(); }
PointerRepository& Sweeper::doModuleEventRepository() { return engine->moduleEventRepository(); }

}  // namespace tolva
