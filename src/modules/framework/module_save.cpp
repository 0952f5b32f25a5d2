#include "modules/framework/module_save.h"

#include <cctype>
#include <functional>
#include <mutex>
#include <utility>

#include "base/errors/assertion.h"
#include "base/errors/try_and_catch.h"
#include "base/threading/task_queue.h"
#include "base/utils/escaping.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/string_utils.h"
#include "modules/framework/basic_core_module.h"
#include "nodes/qx_node.h"

namespace tolva {

namespace {
// Neither read-only nor deprecated.
constexpr ModuleParamTraits kSaveTraits = 1;
}  // namespace

ModuleNode<long> const& ModuleSaveNodes::fileFormat =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"save/fileformat", ParamLimits<long>{0, 4}, 0, kSaveTraits});
ModuleNode<std::string> const& ModuleSaveNodes::directory =
    neverDestroyed<ModuleNode<std::string>>(ModuleNode<std::string>{"save/directory", {}, "", kSaveTraits});
ModuleNode<std::string> const& ModuleSaveNodes::fileName =
    neverDestroyed<ModuleNode<std::string>>(ModuleNode<std::string>{"save/filename", {}, "", kSaveTraits});
ModuleNode<std::string> const& ModuleSaveNodes::csvSeparator =
    neverDestroyed<ModuleNode<std::string>>(ModuleNode<std::string>{"save/csvseparator", {}, "", kSaveTraits});
ModuleNode<std::string> const& ModuleSaveNodes::csvLocale =
    neverDestroyed<ModuleNode<std::string>>(ModuleNode<std::string>{"save/csvlocale", {}, "", kSaveTraits});
ModuleNode<long> const& ModuleSaveNodes::save =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"save/save", ParamLimits<long>{0, 1}, 0, kSaveTraits});
ModuleNode<long> const& ModuleSaveNodes::saveOnRead =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"save/saveonread", ParamLimits<long>{0, 1}, 0, kSaveTraits});
ModuleNode<std::string> const& ModuleSaveNodes::status = neverDestroyed<ModuleNode<std::string>>(
    ModuleNode<std::string>{"save/status", {}, "", kSaveTraits | paramReadOnly});

namespace {

std::string saverName(std::string moduleThreadName) {
  if (!moduleThreadName.empty()) {
    moduleThreadName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(moduleThreadName[0])));
  }
  return "SaveBackground" + moduleThreadName;
}

// New node containers for the chunks of `data`, which the module goes on
// changing while the saver writes: they share the chunks it has moved on from
// and copy the last one of each node, which it may still append to.
void copyNodes(CoreNodeTree const& data, CoreNodeTree& target) {
  for (auto const& [path, node] : data) {
    if (!node) continue;
    auto copy = node->copyEmpty();
    node->shareTo(copy, node->size(), false);
    target.insert(path, copy);
  }
}

// Whether a node of `data` holds a chunk.
bool holdsChunks(CoreNodeTree const& data) {
  for (auto const& [path, node] : data) {
    if (node && node->size() > 0) return true;
  }
  return false;
}

char const* const kNothingToSave = "nothing to save";

}  // namespace

ModuleSave::ModuleSave(threading::ExceptionCarrier& carrier, std::string sessionDirectoryName,
                       BasicCoreModule& module, std::string& directory, std::string fileName, std::string moduleName)
    : module_(module),
      carrier_(carrier),
      background_(detail::SaveBackground::makeShared(saverName(module.name()), carrier,
                                                     std::move(sessionDirectoryName))),
      saveDirectory_(directory),
      fileName_(std::move(fileName)),
      moduleName_(std::move(moduleName)) {
  auto factory = module_.paramFactory();
  auto const traits = [](auto const& node) { return node.traits; };
  factory.makeParam<ModuleParamInt>(fileFormatParam_, ModuleSaveNodes::fileFormat.name,
                                    ModuleSaveNodes::fileFormat.limits, static_cast<long>(fileFormat_), &fileFormat_,
                                    traits(ModuleSaveNodes::fileFormat));
  factory.makeParam<ModuleParamString>(directoryParam_, ModuleSaveNodes::directory.name, {}, &saveDirectory_,
                                       &module_, &BasicCoreModule::restart, traits(ModuleSaveNodes::directory));
  factory.makeParam<ModuleParamString>(fileNameParam_, ModuleSaveNodes::fileName.name, {}, &fileName_, this,
                                       &ModuleSave::onChangeFileName, traits(ModuleSaveNodes::fileName));
  factory.makeParam<ModuleParamString>(csvSeparatorParam_, ModuleSaveNodes::csvSeparator.name, {}, csvSeparator_,
                                       &csvSeparator_, traits(ModuleSaveNodes::csvSeparator));
  factory.makeParam<ModuleParamString>(csvLocaleParam_, ModuleSaveNodes::csvLocale.name, {}, csvLocale_,
                                       &csvLocale_, traits(ModuleSaveNodes::csvLocale));
  factory.makeParam<ModuleParamInt>(saveParam_, ModuleSaveNodes::save.name, ModuleSaveNodes::save.limits,
                                    ModuleSaveNodes::save.defaultValue, this, &ModuleSave::onChangeSave,
                                    traits(ModuleSaveNodes::save));
  factory.makeParam<ModuleParamInt>(saveOnReadParam_, ModuleSaveNodes::saveOnRead.name,
                                    ModuleSaveNodes::saveOnRead.limits, static_cast<long>(saveOnRead_), &saveOnRead_,
                                    traits(ModuleSaveNodes::saveOnRead));
  factory.makeParam<ModuleParamString>(statusParam_, ModuleSaveNodes::status.name, {},
                                       ModuleSaveNodes::status.defaultValue, traits(ModuleSaveNodes::status));
  // A module saves through one saver.
  TOLVA_ASSERT(module_.registeredSaver_ == nullptr, "a module saves through one saver");
  module_.registeredSaver_ = this;
}

ModuleSave::~ModuleSave() {
  module_.registeredSaver_ = nullptr;
  try {
    background_->stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ModuleSave dtor");
  }
  // Asked for, but the module ended before a pass could queue them.
  for (auto const& name : requestedSaves_) background_->reportDropped(name);
}

void ModuleSave::addStart(threading::Runnable& owner) {
  // A stop the module only asked for is completed first: completing it later, in the saver's start, would take
  // the saver out of the module again.
  background_->settlePendingStop();
  background_->setProducer(owner);
  owner.addStartChild(background_);
}

void ModuleSave::onChangeFileName() {
  takeFileName(fileName_);
  module_.restart();
}

void ModuleSave::takeFileName(std::string name) {
  xmlEscapeCritical(name);
  sanitizeFilename(name);
  fileName_ = std::move(name);
  if (fileName_ != fileNameParam_->getString()) fileNameParam_->setWithoutCallback(fileName_);
}

void ModuleSave::onChangeSave() {
  long const value = saveParam_->getInt();
  if (value == 0) {
    requestedSaves_.clear();
  } else {
    requestedSaves_.push_back(fileName_);
  }
  saveIdle_.exchange(value == 0);
}

namespace {

// A save asked for by name, queued behind the sets made before it.
class SaveAsTask : public threading::Task {
 public:
  SaveAsTask(std::function<void(std::string)> request, std::string fileName)
      : request_(std::move(request)), fileName_(std::move(fileName)) {}

 private:
  void doExecute() override { request_(std::move(fileName_)); }

  std::function<void(std::string)> request_;
  std::string fileName_;
};

}  // namespace

void ModuleSave::saveAs(std::string const& fileName) {
  module_.queueCommand(
      std::make_unique<SaveAsTask>([this](std::string name) { requestSaveAs(std::move(name)); }, fileName));
}

void ModuleSave::requestSaveAs(std::string fileName) {
  // The name is the module's save name from now on, as a set of "save/filename" makes it, but without that set's
  // restart: the save writes what the module holds.
  takeFileName(std::move(fileName));
  requestedSaves_.push_back(fileName_);
  saveParam_->forceSet(1);
  saveIdle_.exchange(false);
}

std::string ModuleSave::baseDirectory() const {
  std::lock_guard lock(module_.paramMutex);
  return saveDirectory_;
}

void ModuleSave::transfer(CoreNodeTree const& data, LazyDeviceType const& device, std::string const& name) {
  saveTree_.clear();
  copyNodes(data, saveTree_);
  FileFormatProperties properties;
  properties.format = fileFormat_;
  properties.csvSeparator = csvSeparator_;
  properties.csvLocale = csvLocale_;
  properties.directory = saveDirectory_;
  properties.saveMode = static_cast<std::uint32_t>(SaveMode::complete);
  properties.fileStructure = FileFormatProperties::SingleFile;
  background_->saveTransfer(saveTree_, name, properties, moduleName_, device.get());
}

void ModuleSave::handleSaving(CoreNodeTree const& data, LazyDeviceType const& device) {
  if (!requestedSaves_.empty()) {
    std::vector<std::string> names;
    names.swap(requestedSaves_);
    // A read may have taken everything the module held: the save then writes what that read was given.
    CoreNodeTree const* source = holdsChunks(data) ? &data : holdsChunks(lastDelivered_) ? &lastDelivered_ : nullptr;
    if (source != nullptr) {
      statusParam_->set(std::string());
      // Saves asked for one after the other before this pass are each written, of the same data.
      for (auto const& name : names) transfer(*source, device, name);
    } else {
      for (auto const& name : names) {
        TOLVA_LOG(warning) << "Save '" << name << "' of the " << module_.name() << " module: " << kNothingToSave;
      }
      statusParam_->set(std::string(kNothingToSave));
    }
  }
  // The flag is looked at before the queue: a save queued from another thread
  // counts in the queue before it clears the flag.
  bool const idle = saveIdle_.load();
  std::uint64_t const pending = idle ? 0 : background_->numPendingRequests();
  // After the queue: a failure of the last request is shown before "save/save" says it is done.
  showFailures();
  if (idle) return;
  std::lock_guard lock(module_.stateMutex);
  if (pending == 0 && !saveIdle_.exchange(true)) saveParam_->forceSet(0);
}

void ModuleSave::showFailures() {
  std::uint64_t const count = background_->failureCount();
  if (count == failuresShown_) return;
  failuresShown_ = count;
  statusParam_->set(background_->lastFailure());
}

void ModuleSave::handleSaveOnRead(CoreNodeTree const& data, LazyDeviceType const& device) {
  lastDelivered_.clear();
  copyNodes(data, lastDelivered_);
  if (!saveOnRead_) return;
  saveParam_->forceSet(1);
  saveIdle_.exchange(false);
  transfer(data, device, fileName_);
}

void ModuleSave::saveData(CoreNodeTree const& data, std::string const& name, FileFormatProperties const& properties,
                          LazyDeviceType const& device) {
  if (!properties.autosaves() && !saveIdle_.load()) return;
  FileFormatProperties copy = properties;
  copy.directory = baseDirectory();
  background_->saveCopy(data, name, copy, moduleName_, device.get());
  saveIdle_.exchange(false);
}

}  // namespace tolva
