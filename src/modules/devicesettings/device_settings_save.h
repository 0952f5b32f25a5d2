#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "base/utils/shared_maker.h"
#include "modules/devicesettings/client_settings_session.h"
#include "modules/framework/basic_core_module.h"
#include "nodes/core_node_tree.h"

namespace tolva {

// The module "deviceSettings": copies instrument settings between the server
// and a settings file. For the devices of `device` the command "save" reads
// every settings node and merges one entry per device into the file, "load"
// writes the file's entries to the devices, and "read" only reads the values
// for the caller's next read of the module. One command runs per execute;
// `finished` reads 1 once it is done and `errortext` tells what failed.
class DeviceSettingsSave : public BasicCoreModule, public SharedMaker<DeviceSettingsSave> {
 public:
  DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                     std::string const& sessionName);
  ~DeviceSettingsSave() override;

  void run() override;
  double doProgress() const override { return 0.0; }

  // The settings file: `path` joined with `filename` + ".xml", the name made
  // safe for the file system.
  boost::filesystem::path makeFullPathAndFilename() const;

 protected:
  void recordFailure(std::exception_ptr const& exception) override;
  bool doTimestamp(std::uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& target) override;
  void resetState() override;

  // The three commands, on the module thread.
  void readSettingsFromDevices(std::vector<std::string> const& devices);
  void readAndSaveDeviceSettings(std::vector<std::string> const& devices);
  void loadSettingsFromFileAndWriteToDevices(std::vector<std::string> const& devices);

 private:
  // `device` lower-cased and trimmed, split at every ","; pieces that name no
  // device are left out.
  std::vector<std::string> prepareDeviceList() const;
  // The command that `command` names, on the devices of `device`.
  void runCommand();
  // Marks the command done: finished flag, completion count, `finished` 1.
  void complete();
  // `errortext` becomes `context` and the failure's `reason`; the error
  // raised or logged carries `detail` (the reason with where it was thrown).
  void handleError(std::string const& context, std::string const& reason, std::string const& detail);
  // A command left off at an interrupt (a set, a clear or a stop): logged and
  // put into `errortext`, so that nothing reads as done that was not.
  void reportInterruption(std::string const& text);
  // Throws, logs or drops the text as `throwonerror` says (1, 0, other).
  void errorOrException(std::string const& text);
  void onChangeDevice();

  // A command is running, on the module thread: one that its error ends
  // completes in recordFailure.
  bool commandRunning_ = false;
  std::string device;
  // The last list that passed the check of `onChangeDevice`.
  std::string acceptedDevice;
  CoreNodeTree settingsTree;
  std::string path;
  std::string filename = "settings";
  // The file name last made from `filename` (makeFullPathAndFilename).
  mutable std::string namedFrom;
  mutable std::string madeName;
  std::string command;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamInt> finishedParam;
  std::shared_ptr<ModuleParamString> pathParam;
  std::shared_ptr<ModuleParamString> filenameParam;
  std::shared_ptr<ModuleParamString> commandParam;
  std::shared_ptr<ModuleParamInt> throwOnErrorParam;
  std::shared_ptr<ModuleParamString> errorTextParam;
  std::uint64_t completionCount = 0;
  ClientSettingsSession settingsSession;
};

}  // namespace tolva
