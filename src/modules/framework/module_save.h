#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/threading/runnable.h"
#include "device/device_type_lookup.h"
#include "modules/framework/module_param.h"
#include "modules/framework/module_param_factory.h"
#include "modules/framework/save_background.h"
#include "nodes/core_node_tree.h"
#include "nodes/file_format_properties.h"

namespace tolva {

class BasicCoreModule;

// The descriptors of the "save/" parameters that every saving module offers.
struct ModuleSaveNodes {
  static ModuleNode<long> const& fileFormat;
  static ModuleNode<std::string> const& directory;
  static ModuleNode<std::string> const& fileName;
  static ModuleNode<std::string> const& csvSeparator;
  static ModuleNode<std::string> const& csvLocale;
  static ModuleNode<long> const& save;
  static ModuleNode<long> const& saveOnRead;
  static ModuleNode<std::string> const& status;
};

// Saving for a module: the "save/" parameters, the file settings they
// control, and the module's background saver. The module thread copies or
// hands over its data and queues it (handleSaving, handleSaveOnRead); the
// saver writes it. "save/save" reads 1 from the user's set (or a save on read)
// until the saver has written every request this object queued.
//
// A save asked for writes the data the module holds or, when a read has taken
// it all, the data that read was given. With neither, nothing is queued and
// the read-only "save/status" says "nothing to save". A save that fails, and
// one that a stop drops, is raised by the module's next call (through the
// carrier) and shown in "save/status"; a new save clears the status.
//
// The module calls addStart from pre(), handleSaving on every pass of run(),
// handleSaveOnRead before it hands results to a read, and saveData for trees
// that other parts of it save. `directory` is the module's base directory and
// must outlive the object.
class ModuleSave {
 public:
  ModuleSave(threading::ExceptionCarrier& carrier, std::string sessionDirectoryName, BasicCoreModule& module,
             std::string& directory, std::string fileName, std::string moduleName);
  ~ModuleSave();
  ModuleSave(ModuleSave const&) = delete;
  ModuleSave& operator=(ModuleSave const&) = delete;

  // Starts the saver with `owner` and stops it with it.
  void addStart(threading::Runnable& owner);
  // On the module thread, every pass: saves `data` when the user asked for it
  // and returns "save/save" to 0 once every save has been written.
  void handleSaving(CoreNodeTree const& data, LazyDeviceType const& device);
  // On the module thread, before a read gets `data`: keeps it for a later
  // save and saves it when "save/saveonread" is set.
  void handleSaveOnRead(CoreNodeTree const& data, LazyDeviceType const& device);
  // Queues a copy of `data` under `name`. In modes 0 and 1 nothing is queued
  // while a save of this object is outstanding. A failed copy throws and
  // queues nothing.
  void saveData(CoreNodeTree const& data, std::string const& name, FileFormatProperties const& properties,
                LazyDeviceType const& device);
  // On an API thread: the module's save(fileName). The name becomes "save/filename" (without the restart a set
  // of that parameter makes, which would throw the results away first) and the module's next pass saves what
  // it holds under it. Saves asked for one after the other are each written.
  void saveAs(std::string const& fileName);

  detail::SaveBackground& background() { return *background_; }

 private:
  void onChangeFileName();
  void onChangeSave();
  // On the module thread: `name`, made safe as a file name, becomes the save name.
  void takeFileName(std::string name);
  void requestSaveAs(std::string fileName);
  // Hands a copy of `data` to the saver under `name`, in mode 0.
  void transfer(CoreNodeTree const& data, LazyDeviceType const& device, std::string const& name);
  // On the module thread: the saver's failures not yet shown go into "save/status".
  void showFailures();
  std::string baseDirectory() const;

  BasicCoreModule& module_;
  threading::ExceptionCarrier& carrier_;
  CoreNodeTree saveTree_;
  // What the last read was given, sharing its chunks.
  CoreNodeTree lastDelivered_;
  std::uint64_t failuresShown_ = 0;
  std::shared_ptr<detail::SaveBackground> background_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> csvSeparatorParam_;
  std::shared_ptr<ModuleParamString> csvLocaleParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> saveOnReadParam_;
  std::shared_ptr<ModuleParamString> statusParam_;
  // The names of the saves asked for and not yet queued, oldest first.
  std::vector<std::string> requestedSaves_;
  std::atomic<bool> saveIdle_{true};
  bool saveOnRead_ = false;
  std::uint32_t fileFormat_ = 0;
  std::string& saveDirectory_;
  std::string fileName_;
  std::string moduleName_;
  std::string csvSeparator_ = ";";
  std::string csvLocale_ = "C";
};

}  // namespace tolva
