// The impedance module's transfer of a compensation into the instrument, and the compensation files: the
// instrument's stored user compensation saved to a file, and a file loaded into the instrument.

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/escaping.h"
#include "base/utils/filesystem/file_replacement.h"
#include "base/utils/format_time.h"
#include "base/utils/string_utils.h"
#include "modules/impedance/freq_limits.h"
#include "modules/impedance/impedance_module.h"
#include "session/client_session.h"
#include "tolva/qx_records.h"

namespace tolva {

namespace {

using detail::ImpMessageType;


}  // namespace

bool ImpedanceModule::toDevice() {
  try {
    if (traces.header.mode == ImpedanceCalibMode::none) {
      report(ImpMessageType::Warning, "No calibration data available. Perform calibration first.",
             logging::Severity::warning);
      return false;
    }
    report(ImpMessageType::Info, "Transfer to device ...", logging::Severity::status);
    auto& header = traces.header;
    header.time = formatTime(boost::posix_time::second_clock::local_time(), "%Y/%m/%d %H:%M:%S");
    header.comment = commentParam->getString();
    header.start = params.frequencyStart;
    header.stop = params.frequencyStop;
    header.points = params.sampleCount;
    header.currentInput = params.currentInput;
    header.voltageInput = params.voltageInput;

    auto const& ranges = selectedRanges();
    std::size_t count = ranges.size();
    if (params.currentInputAux || params.mode == ImpedanceCalibMode::so || params.mode == ImpedanceCalibMode::lll) {
      count = 1;
    }
    if (count > ranges.size() || count > traces.traces.size()) {
      report(ImpMessageType::Error, "Transfer to device. No current range to transfer for this device.",
             logging::Severity::error);
      return false;
    }
    // The ranges are completed once per measured compensation: a second transfer writes the same blob.
    if (!transferPrepared) {
      for (std::size_t r = 0; r < count; ++r) {
        auto const& range = ranges[r];
        traces.calculateShort4T(r, range.shortRefs4T);
        traces.calculateOpen4T(r, range.openRefs4T);
        traces.calculateLoad4T(r, range.loadRefs4T);
        traces.calculateShort2T(r, range.shortRefs2T);
        traces.calculateLoad2T(r, range.loadRefs2T);
        auto& trace = traces.traces[r];
        trace.currentRanges.push_back(range.currentRange);
        trace.voltageRanges.push_back(range.voltageRange);
        trace.voltageChannel = static_cast<std::uint32_t>(params.voltageInput);
        trace.currentChannel = static_cast<std::uint32_t>(params.currentInput);
        trace.outputChannel = static_cast<std::uint32_t>(params.outputChannel);
        trace.extVoltageGain = 1.0f;
        trace.extCurrentGain =
            static_cast<float>(static_cast<double>(range.currentGain) * static_cast<double>(range.voltageGain));
        trace.voltageOffset = 0.0;
        trace.currentOffset = range.taOffset;
        if (params.mode == ImpedanceCalibMode::internal && trace.loadData.size() == params.openReference.size()) {
          double const r0 = trace.loadRC.first;
          trace.openData.resize(trace.loadData.size());
          for (std::size_t j = 0; j < trace.loadData.size(); ++j) {
            trace.openData[j] = params.openReference[j] * trace.loadData[j] / r0;
          }
        }
      }
      transferPrepared = true;
      if (detail::modeHasLoad(params.mode)) {
        auto const impsMode = session().getInt(NodePath(path("/$device$/imps/0/mode")));
        findFreqLimitsMinRange(traces, impsMode == 1, params.frequencyStop);
      }
    }
    // A compensation whose mode or inputs the document form cannot name (a compensation file could not hold
    // it) is refused before anything is written, with the document writer's own error.
    if (!traces.traces.empty()) {
      impedanceCalibrationModeToString(traces.header.mode);
      impedanceCurrentInputNumberToString(traces.header.currentInput);
      impedanceVoltageInputNumberToString(traces.header.voltageInput);
    }
    std::vector<unsigned char> blob;
    traces.calibTracesToBlob(blob);
    // A blob without a measured range is refused: the user compensation is then neither written nor enabled.
    if (!writeCalibData(blob)) {
      report(ImpMessageType::Error, "Transfer to device. No compensation data to transfer.",
             logging::Severity::error);
      return false;
    }
    auto& s = session();
    s.setInt(NodePath(path("/$device$/imps/0/enable")), 1);
    if (!params.voltageInputAux && !params.currentInputAux) {
      s.setInt(NodePath(path("/$device$/imps/0/calib/internal/enable")), 1);
    }
    if (traces.header.mode != ImpedanceCalibMode::internal) {
      s.setInt(NodePath(path("/$device$/imps/0/calib/user/enable")), 1);
    }
    s.setInt(NodePath(path("/$device$/imps/0/auto/inputrange")), 1);
    s.setInt(NodePath(path("/$device$/imps/0/auto/bw")), 1);
    messages.add(ImpMessageType::Info, "Transfer to device succeeded.");
    return true;
  } catch (Exception const& e) {
    TOLVA_LOG(error) << "Impedance module: Transfer to device. " << e.what();
    messages.add(ImpMessageType::Error, std::string("Transfer to device. ") + e.what());
  } catch (...) {
    TOLVA_LOG(warning) << "Impedance module: Transfer to device failed.";
    messages.add(ImpMessageType::Error, "Transfer to device failed.");
  }
  return false;
}

bool ImpedanceModule::writeCalibData(std::vector<unsigned char> const& blob) {
  std::string const node = traces.header.mode == ImpedanceCalibMode::internal
                               ? path("/$device$/raw/impedance/calib/internal/binarydata")
                               : path("/$device$/raw/impedance/calib/user/binarydata");
  if (blob.empty()) {
    TOLVA_LOG(warning) << "Impedance module: Calibration data is empty and won't be transfered to data server.";
    return false;
  }
  auto const callback = std::make_shared<FileDownloadCancelCallback>(interruptRequested);
  auto& s = session();
  s.setCancelCallback(callback);
  try {
    s.setVector(NodePath(node), blob.data(), QX_VECTOR_ELEMENT_TYPE_UINT8, blob.size());
  } catch (...) {
    s.setCancelCallback({});
    throw;
  }
  s.setCancelCallback({});
  return true;
}

bool ImpedanceModule::saveToFile() {
  messages.clear();
  auto& s = session();
  if (s.getInt(NodePath(path("/$device$/system/impedance/calib/user/valid"))) == 0) {
    report(ImpMessageType::Error, "No valid user compensation found.", logging::Severity::status);
    return false;
  }
  std::string directory;
  std::string name;
  {
    std::lock_guard lock(paramMutex);
    directory = pathParam->getString();
    name = filenameParam->getString();
  }
  if (name.empty()) {
    report(ImpMessageType::Error, "Filename cannot be empty. Will not save user compensation.",
           logging::Severity::status);
    return false;
  }
  name += ".cal";
  xmlEscapeCritical(name);
  sanitizeFilename(name);
  auto const file = (boost::filesystem::path(directory) / name).string();

  // The stored data vector, frame by frame, in order.
  NodePath const dataNode(path("/$device$/system/impedance/calib/user/data"));
  s.subscribe(dataNode);
  std::vector<unsigned char> data;
  bool ok = false;
  try {
    s.getAsEvent(dataNode);
    auto event = std::make_unique<QXEvent>();
    while (true) {
      event->valueType = 0;
      event->count = 0;
      s.pollData(*event, std::chrono::milliseconds(500));
      if (event->valueType != QXVT_VECTOR_DATA || event->count == 0 || event->value.vectorData == nullptr ||
          event->value.vectorData->elementType != QX_VECTOR_ELEMENT_TYPE_UINT8) {
        break;
      }
      auto const& frame = *event->value.vectorData;
      // A frame that does not continue what arrived (out of order, or past its own total) cannot be joined.
      if (frame.blockOffset != data.size() || frame.blockOffset + frame.blockElements > frame.totalElements) break;
      data.insert(data.end(), frame.data, frame.data + frame.blockElements);
      if (frame.blockOffset + frame.blockElements >= frame.totalElements) {
        ok = true;
        break;
      }
    }
  } catch (...) {
    s.unsubscribe(dataNode);
    throw;
  }
  s.unsubscribe(dataNode);
  if (!ok) {
    report(ImpMessageType::Error, "Cannot read compensation data. Failed to save compensation data.",
           logging::Severity::error);
    return false;
  }
  if (data.empty()) {
    report(ImpMessageType::Error, "No valid user compensation found.", logging::Severity::status);
    return false;
  }
  // Written beside the file and renamed over it once whole: a failed save keeps the file saved before.
  try {
    utils::filesystem::replaceFile(file, std::string_view(reinterpret_cast<char const*>(data.data()), data.size()));
  } catch (Exception const& e) {
    report(ImpMessageType::Error, "Cannot write file " + name + ". Failed to save compensation data. " + e.what(),
           logging::Severity::error);
    return false;
  }
  report(ImpMessageType::Info, "Successfully saved user compensation as '" + name + "'.", logging::Severity::status);
  return true;
}

bool ImpedanceModule::loadFromFile() {
  messages.clear();
  std::string directory;
  std::string name;
  {
    std::lock_guard lock(paramMutex);
    directory = pathParam->getString();
    name = filenameParam->getString();
  }
  if (name.empty()) {
    report(ImpMessageType::Error, "Please choose a file to load a user compensation.", logging::Severity::status);
    return false;
  }
  name += ".cal";
  auto const file = boost::filesystem::path(directory) / name;
  boost::system::error_code error;
  if (!boost::filesystem::exists(file, error) || error) {
    report(ImpMessageType::Error, "File '" + name + "' does not exist.", logging::Severity::status);
    return false;
  }
  // A folder of the file's name opens but cannot be read: the read's error would end the module's thread.
  std::vector<unsigned char> content;
  bool read = boost::filesystem::is_regular_file(file, error) && !error;
  if (read) {
    try {
      std::ifstream in(file.string(), std::ios::binary);
      read = static_cast<bool>(in);
      if (read) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (std::exception const&) {
      read = false;
    }
  }
  if (!read) {
    report(ImpMessageType::Error, "Cannot open file '" + name + "'.", logging::Severity::error);
    return false;
  }
  // A file is the user's input: a value it holds that does not parse is reported, and the module goes on.
  std::string const failed = "Failed to load user compensation '" + name + "'. ";
  std::vector<unsigned char> blob;
  std::string reasons;
  try {
    CalibTraces loaded;
    // Only a file read whole is written: the instrument would take a damaged value as NaN, and a trace left
    // out as a current range without compensation.
    for (auto const& note : loaded.parseCalibTraceJSON(content, params.device)) {
      reasons += (reasons.empty() ? "" : " ") + note;
    }
    if (reasons.empty() && loaded.traces.empty()) {
      reasons = content.empty() ? "The file is empty." : "The file holds no compensation trace.";
    }
    if (reasons.empty()) {
      loaded.calibTracesToBlob(blob);
      bool const written = writeCalibData(blob);
      TOLVA_ASSERT(written, "a set with traces has a blob");
    }
  } catch (std::exception const& e) {
    report(ImpMessageType::Error, failed + e.what(), logging::Severity::error);
    return false;
  }
  if (!reasons.empty()) {
    report(ImpMessageType::Error, failed + reasons + "\nPlease make sure you are using an original compensation file.",
           logging::Severity::error);
    return false;
  }
  report(ImpMessageType::Info, "Successfully loaded user compensation '" + name + "'.", logging::Severity::status);
  session().setInt(NodePath(path("/$device$/system/impedance/calib/internal/store")), 1);
  return true;
}

}  // namespace tolva
