#include "modules/devicesettings/device_settings_save.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "base/utils/filesystem/file_utils.h"
#include "base/utils/filesystem/xml_reading.h"
#include "base/utils/filesystem/qx_folder.h"
#include "base/utils/path_utils.h"
#include "base/utils/scope_exit.h"
#include "base/utils/string_utils.h"
#include "base/utils/version/meridan_version.h"
#include "device/device_type_lookup.h"
#include "files/settings/device_settings.h"

namespace tolva {

namespace {

namespace pt = boost::property_tree;

constexpr ModuleParamTraits settingsWritable = 1;
ParamLimits<long> const finishedRange{0, 1};
ParamLimits<long> const throwOnErrorRange{0, 2};

// The per-user folder that settings files go to when no path is given.
std::string defaultSettingsPath() {
  QxFolder folder("WebServer");
  return folder.folderPath(folder.qxFolder(QxFolder::SETTINGS), "setting").string();
}

// Trimmed white space of the whole file: the settings functions read element
// texts as they stand.
constexpr int xmlTrimWhitespace = 4;

// The devices of `devices` from `first` on, separated by ", ".
std::string joinFrom(std::vector<std::string> const& devices, std::size_t first) {
  std::string text;
  for (std::size_t k = first; k < devices.size(); ++k) text += (text.empty() ? "" : ", ") + devices[k];
  return text;
}

}  // namespace

DeviceSettingsSave::DeviceSettingsSave(threading::ExceptionCarrier& carrier, ClientSession& session,
                                       std::string const& directory, std::string const& sessionName)
    : BasicCoreModule("deviceSettings", carrier, session, directory, sessionName),
      path(defaultSettingsPath()),
      settingsSession(session) {
  auto factory = paramFactory();
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), &device, this,
                                       &DeviceSettingsSave::onChangeDevice, settingsWritable);
  factory.makeParam<ModuleParamInt>(finishedParam, "finished", finishedRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamString>(pathParam, "path", {}, path, &path, settingsWritable);
  factory.makeParam<ModuleParamString>(filenameParam, "filename", {}, filename, &filename, settingsWritable);
  factory.makeParam<ModuleParamString>(commandParam, "command", {}, std::string(), &command, settingsWritable);
  factory.makeParam<ModuleParamInt>(throwOnErrorParam, "throwonerror", throwOnErrorRange, 1L, settingsWritable);
  factory.makeParam<ModuleParamString>(errorTextParam, "errortext", {}, std::string(), paramReadOnly);
}

DeviceSettingsSave::~DeviceSettingsSave() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "DeviceSettingsSave dtor");
  }
}

void DeviceSettingsSave::run() {
  handleExternalRequests();
  if (!finished) {
    // A command's error ends the thread, as any error that leaves a module's pass does; the command then
    // completes as the carrier gets the error (recordFailure).
    commandRunning_ = true;
    runCommand();
    commandRunning_ = false;
    complete();
  }
  sleepFor(std::chrono::milliseconds(10));
}

void DeviceSettingsSave::recordFailure(std::exception_ptr const& exception) {
  BasicCoreModule::recordFailure(exception);
  // `finished` reads 1 together with the error carried: a caller that waits for the end finds the error on the
  // call that sees it.
  if (std::exchange(commandRunning_, false)) complete();
}

void DeviceSettingsSave::runCommand() {
  auto const devices = prepareDeviceList();
  if (command == "read") {
    readSettingsFromDevices(devices);
  } else if (command == "save") {
    readAndSaveDeviceSettings(devices);
  } else if (command == "load") {
    loadSettingsFromFileAndWriteToDevices(devices);
  } else {
    // A command not known here would complete as if it had run.
    std::string const text = "Unknown command '" + command + "': the commands are 'read', 'save' and 'load'.";
    errorTextParam->set(text);
    errorOrException(text);
  }
}

std::vector<std::string> DeviceSettingsSave::prepareDeviceList() const {
  std::string text = device;
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  boost::algorithm::trim(text);
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, [](char c) { return c == ','; });
  // An empty piece names no device: read as a device it would take every
  // node of the server and write an entry without a serial.
  std::erase_if(pieces, [](std::string const& piece) { return piece.empty(); });
  return pieces;
}

boost::filesystem::path DeviceSettingsSave::makeFullPathAndFilename() const {
  // The name is made again only when "filename" changed: its escaping runs
  // regular expressions, a cost each save would pay for the same name.
  if (filename != namedFrom || madeName.empty()) {
    std::string name = filename + ".xml";
    xmlUnescape(name);
    xmlEscapeCritical(name);
    sanitizeFilename(name);
    namedFrom = filename;
    madeName = std::move(name);
  }
  return boost::filesystem::path(path) / madeName;
}

void DeviceSettingsSave::reportInterruption(std::string const& text) {
  TOLVA_LOG(warning) << text;
  errorTextParam->set(text);
}

void DeviceSettingsSave::readSettingsFromDevices(std::vector<std::string> const& devices) {
  try {
    settingsTree.clear();
    for (std::size_t k = 0; k < devices.size(); ++k) {
      auto const& id = devices[k];
      TOLVA_LOG(status) << "Getting device settings of /" << id;
      readDeviceSettings(settingsSession, settingsTree, id);
      errorTextParam->set(std::string());
      if (interruptRequested && k + 1 < devices.size()) {
        reportInterruption("Reading of settings interrupted; not read: " + joinFrom(devices, k + 1) + ".");
        break;
      }
    }
  } catch (Exception const& e) {
    handleError("Error during device settings read-out", e.what(), e.info());
  }
}

void DeviceSettingsSave::readAndSaveDeviceSettings(std::vector<std::string> const& devices) {
  // The settings this save reads take the place of the module's tree when the
  // save ends, however it ends, once it has started to read (the tree then
  // holds only what this save read). The tree of the save before is freed
  // then, after the file is written, not before the reading.
  CoreNodeTree read;
  bool reading = false;
  ScopeExit replace([&] {
    if (reading) settingsTree.swap(read);
  });
  try {
    auto const file = makeFullPathAndFilename();
    // A file that exists but cannot be parsed throws here and stays as it is.
    // The entries of "settings" that the save replaces are never built; those
    // of a file without "settings" are removed below.
    pt::ptree document = loadXmlFileWithoutDeviceEntries(file);
    if (!document.empty() && !document.get_child_optional("settings") &&
        !document.get_child_optional("deviceSettings")) {
      std::string const text = "Settings file " + file.string() + " is an old format file containing only ui settings.";
      errorTextParam->set(text);
      errorOrException(text);
      return;
    }
    auto settings = document.get_child_optional("settings");
    pt::ptree& container = settings ? *settings : document;
    container.erase("deviceSettings");
    reading = true;
    for (auto const& id : devices) {
      if (interruptRequested) {
        // A file written now would lose the entries of the devices not read.
        reportInterruption("Saving of settings interrupted; the file was left as it was.");
        return;
      }
      readDeviceSettings(settingsSession, read, id);
      pt::ptree& head = insertSettings(document, getMeridanVersion());
      pt::ptree& entry = head.add_child("deviceSettings", pt::ptree());
      DeviceType const type = getDeviceType(settingsSession, id);
      appendDeviceOptions(entry, type, id);
      appendDeviceSettings(entry, read, id);
    }
    ptreeToFile(document, file);
    errorTextParam->set(std::string());
  } catch (Exception const& e) {
    handleError("Error during saving of settings", e.what(), e.info());
  } catch (std::exception const& e) {
    handleError("Error saving settings", e.what(), e.what());
  }
}

void DeviceSettingsSave::loadSettingsFromFileAndWriteToDevices(std::vector<std::string> const& devices) {
  try {
    auto const file = makeFullPathAndFilename();
    boost::system::error_code error;
    auto const status = boost::filesystem::status(file, error);
    if (status.type() == boost::filesystem::file_not_found || status.type() == boost::filesystem::status_error) {
      std::string const text = "Settings file " + file.string() + " does not exist.";
      errorTextParam->set(text);
      errorOrException(text);
      return;
    }
    pt::ptree const document = utils::filesystem::readXml(file, xmlTrimWhitespace);
    if (devices.size() == 1) {
      auto const& id = devices.front();
      DeviceType const type = getDeviceType(settingsSession, id);
      auto const entry = getSettingsNodeWithAttribute(document, "deviceSettings", "deviceType", toString(type));
      if (!entry) {
        std::string const text =
            "Settings file " + file.string() + " does not contain suitable device settings for device " + id;
        errorTextParam->set(text);
        errorOrException(text);
        return;
      }
      applySettingsToDevice(settingsSession, entry, id);
      errorTextParam->set(std::string());
      return;
    }
    for (std::size_t k = 0; k < devices.size(); ++k) {
      auto const& id = devices[k];
      if (interruptRequested) {
        reportInterruption("Loading of settings interrupted; not restored: " + joinFrom(devices, k) + ".");
        return;
      }
      auto const entry = getSettingsNodeWithAttribute(document, "deviceSettings", "deviceSerial", id);
      if (entry) {
        applySettingsToDevice(settingsSession, entry, id);
        errorTextParam->set(std::string());
      } else {
        std::string const text =
            "Settings file " + file.string() + " does not contain device settings for device " + id;
        errorTextParam->set(text);
        errorOrException(text);
      }
    }
  } catch (Exception const& e) {
    handleError("Error during loading of settings", e.what(), e.info());
  } catch (std::exception const& e) {
    handleError("Error loading settings", e.what(), e.what());
  }
}

void DeviceSettingsSave::complete() {
  std::lock_guard lock(stateMutex);
  finished = true;
  ++completionCount;
  finishedParam->set(1L);
}

void DeviceSettingsSave::handleError(std::string const& context, std::string const& reason, std::string const& detail) {
  // Whatever `throwonerror` says, the parameter tells why: a caller that does not have the error raised
  // reads it there.
  errorTextParam->set(context + ": " + reason);
  errorOrException(context + ": " + detail);
}

void DeviceSettingsSave::errorOrException(std::string const& text) {
  switch (throwOnErrorParam->getInt()) {
    case 1:
      BOOST_THROW_EXCEPTION(QXAPIException(text));
    case 0:
      TOLVA_LOG(error) << text;
      break;
    default:
      break;
  }
}

void DeviceSettingsSave::onChangeDevice() {
  if (!isWellFormedDeviceList(device)) {
    std::string const refused = device;
    // A refused list is not kept: the commands go on with the one before.
    deviceParam->setWithoutCallback(acceptedDevice);
    BOOST_THROW_EXCEPTION(QXAPIException("One or more device serials in device list '" + refused + "' is ill formed"));
  }
  acceptedDevice = device;
}

void DeviceSettingsSave::resetState() {
  if (deviceParam->getString().empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Device has not been set. The parameter " + deviceParam->localPath() +
                                         " must be set to a device ID in order for the device settings module to "
                                         "work."));
  }
  finishedParam->set(0L);
}

bool DeviceSettingsSave::doTimestamp(std::uint64_t& timestamp) { return getTimeStampImpl(timestamp, completionCount); }

void DeviceSettingsSave::readSpecifics(CoreNodeTree& target) {
  // Under the lock that execute and the completion take: a read never takes
  // the tree while a command fills it.
  std::lock_guard lock(stateMutex);
  if (!finished) return;
  target.clear();
  target.swap(settingsTree);
}

}  // namespace tolva
