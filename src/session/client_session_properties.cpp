// Time bases, device properties, device families and program upload of a
// client session.

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/exception.h"
#include "base/utils/mem_file.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "device/device_type_lookup.h"
#include "device/node_props/node_props.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr char const* kClockBasePath = "/qx/clockbase";
constexpr unsigned kProgramBufferSize = 65535;

// Never destroyed, like every static a module thread uses: exit() from another thread runs the destructors of
// the statics made after the library's exit hook was set up before that hook stops the module threads.
Regex const& extractDeviceId() {
  static auto const* const pattern = new Regex(
      R"(^(qx|dev[0-9]+|session|errors)$|^\/(qx|dev[0-9]+|session|errors)\/?.*$)", Regex::perl | Regex::icase);
  return *pattern;
}

}  // namespace

double ClientSession::getTimeBase(std::string const& path) {
  boost::smatch match;
  if (!boost::regex_match(path, match, extractDeviceId())) {
    BOOST_THROW_EXCEPTION(QXAPIException("Could not extract device ID from '" + path + "'."));
  }
  std::string const root = match[1].matched ? match[1].str() : match[2].str();
  if (auto const found = timeBases_.find(root); found != timeBases_.end()) {
    return found->second;
  }
  double timeBase = 0.0;
  if (root == "qx" || root == "session") {
    timeBase = 1.0 / getDouble(kClockBasePath);
  } else if (root == "errors") {
    timeBase = std::numeric_limits<double>::quiet_NaN();
  } else {
    timeBase = getDouble("/" + root + "/system/properties/timebase");
  }
  timeBases_.emplace(root, timeBase);
  return timeBase;
}

double ClientSession::getDeviceSystemProperty(std::string const& path) {
  if (auto const found = systemProperties_.find(path); found != systemProperties_.end()) {
    return found->second;
  }
  double const value = getDouble(path);
  systemProperties_.emplace(path, value);
  return value;
}

std::string ClientSession::getDeviceFamilyFromPath(std::string const& path) {
  auto const normalized = normalizeCopyPath(path);
  if (isDeviceWildcard(normalized)) {
    BOOST_THROW_EXCEPTION(Exception("Device ID must not contain wildcards."));
  }
  auto const device = extractDeviceName(normalized);
  if (!boost::algorithm::istarts_with(device, "DEV")) {
    return {};
  }
  return toString(getDeviceType(*this, boost::algorithm::to_lower_copy(device)).family());
}

ValuePreprocessor const* ClientSession::getPreprocessor(std::string const& path) {
  if (!nodeProps_->hasPropIgnoreDevice(path, NodePropName::preprocessor)) {
    return nullptr;
  }
  return &nodeProps_->getPreprocessor(path, getDeviceFamilyFromPath(path));
}

// The list names devices separated by commas or blanks; a device counts only
// as a whole word, so that dev12 is not taken for connected when dev123 is.
bool ClientSession::isDeviceConnected(std::string const& device) {
  if (connection_->isKx4Server()) {
    return true;
  }
  auto const list = boost::algorithm::to_lower_copy(getString("/qx/devices/connected"));
  auto const wanted = boost::algorithm::to_lower_copy(device);
  if (wanted.empty()) {
    return true;
  }
  // Never destroyed, as above.
  static auto const* const word = new Regex(R"(\w+)");
  return std::any_of(StringRegexIterator(list.begin(), list.end(), *word), StringRegexIterator(),
                     [&](boost::smatch const& m) { return m.str() == wanted; });
}

void ClientSession::programRt(std::string const& device, std::string const& fileName) {
  std::vector<char> buffer(kProgramBufferSize);
  int length = 0;
  int const result = readMEMFile(fileName.c_str(), buffer.data(), kProgramBufferSize, &length);
  if (result != 0) {
    char const* reason = "Unknown file error.";
    switch (result) {
      case QX_ERROR_COMMAND: reason = "Syntax error in file."; break;
      case QX_ERROR_LENGTH: reason = "Too long file."; break;
      case QX_ERROR_FILE: reason = "IO error."; break;
      default: break;
    }
    BOOST_THROW_EXCEPTION(Exception("Can't read mem file " + fileName + ". " + reason));
  }
  std::string const path = "/" + device + "/cpus/0/program";
  auto const available = getInt(path);
  if (available < length) {
    BOOST_THROW_EXCEPTION(Exception("Program is too large. Available RAM size " + std::to_string(available) +
                                    "bytes, needed " + std::to_string(length) + "bytes."));
  }
  setByte(path, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length));
}

}  // namespace tolva
