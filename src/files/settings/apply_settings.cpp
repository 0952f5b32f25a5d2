#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/json.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "device/device_family.h"
#include "device/device_option.h"
#include "device/device_serial.h"
#include "files/settings/device_settings.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {

using NodeList = std::vector<std::pair<std::string, std::string>>;

char const* const doubleText = "Double";

// A pass over the entry's values: the check reads every complex and vector value and sends nothing, so
// that a damaged one ends the apply before the instrument is touched; the write sends them.
enum class ValuePass { check, write };

std::vector<std::string> elements(std::string const& text) {
  boost::char_separator<char> const separator(",");
  boost::tokenizer<boost::char_separator<char>> const tokens(text, separator);
  return {tokens.begin(), tokens.end()};
}

// An unsigned element as std::stoul reads it, but refused when it carries a
// minus sign or does not fit the element type.
template <class T>
T unsignedElement(std::string const& element) {
  std::size_t i = 0;
  while (i < element.size() && std::isspace(static_cast<unsigned char>(element[i]))) {
    ++i;
  }
  if (i < element.size() && element[i] == '-') {
    throw std::out_of_range("negative element '" + element + "' for an unsigned vector");
  }
  unsigned long long const value = std::stoull(element);
  if (value > std::numeric_limits<T>::max()) {
    throw std::out_of_range("element '" + element + "' does not fit the vector's element type");
  }
  return static_cast<T>(value);
}

// A complex element "real|imag"; without "|" the imaginary part is 0.
template <class F>
std::complex<F> complexElement(std::string const& element) {
  auto const bar = element.find('|');
  if (bar == std::string::npos) {
    return {boost::lexical_cast<F>(element), F(0)};
  }
  return {boost::lexical_cast<F>(element.substr(0, bar)), boost::lexical_cast<F>(element.substr(bar + 1))};
}

// Parses the text of a vector element for its element type and sends it.
struct VectorSettingToDeviceDispatcher {
  using ReturnType = void;
  DeviceSettingsSession& session;
  std::string const& path;
  std::string const& text;
  ValuePass pass;

  template <class E>
  void apply(VectorTypeTag<E>) const {
    if constexpr (std::is_same_v<E, char>) {
      std::string bytes = text;
      bytes.push_back('\0');
      send(bytes.data(), QXVET_ASCIIZ, bytes.size());
    } else {
      std::vector<E> values;
      for (std::string const& element : elements(text)) {
        if constexpr (std::is_same_v<E, float>) {
          values.push_back(std::stof(element));
        } else if constexpr (std::is_same_v<E, double>) {
          values.push_back(std::stod(element));
        } else if constexpr (std::is_same_v<E, std::complex<float>>) {
          values.push_back(complexElement<float>(element));
        } else if constexpr (std::is_same_v<E, std::complex<double>>) {
          values.push_back(complexElement<double>(element));
        } else {
          values.push_back(unsignedElement<E>(element));
        }
      }
      send(values.data(), typeOf<E>(), values.size());
    }
  }

  void invalid(QXVectorElementType_enum type) const {
    if (pass == ValuePass::check) return;
    TOLVA_LOG(error) << "Unsupported CoreVectorData type " << static_cast<unsigned>(type)
                     << " found while loading settings " << path;
  }

 private:
  template <class E>
  static QXVectorElementType_enum typeOf() {
    if constexpr (std::is_same_v<E, unsigned char>) return QXVET_UINT8;
    if constexpr (std::is_same_v<E, unsigned short>) return QXVET_UINT16;
    if constexpr (std::is_same_v<E, unsigned int>) return QXVET_UINT32;
    if constexpr (std::is_same_v<E, unsigned long>) return QXVET_UINT64;
    if constexpr (std::is_same_v<E, float>) return QXVET_FLOAT;
    if constexpr (std::is_same_v<E, double>) return QXVET_DOUBLE;
    if constexpr (std::is_same_v<E, std::complex<float>>) return QXVET_COMPLEX_FLOAT;
    return QXVET_COMPLEX_DOUBLE;
  }

  void send(void const* data, QXVectorElementType_enum type, std::size_t count) const {
    if (pass == ValuePass::check) return;
    try {
      session.setVector(NodePath(path), data, type, count);
    } catch (QXAPIException const&) {
      TOLVA_LOG(warning) << "Error writing vector setting to the path '" << path << "' - ignored.";
    }
  }
};

// True when the whole regular expression matches the node path.
struct NodeFinder {
  Regex expression;
  bool operator()(NodeList::value_type const& pair) const { return boost::regex_match(pair.first, expression); }
};

NodeList listSettingsNodes(DeviceSettingsSession& session, std::string const& deviceId) {
  NodeList list;
  DeviceSerial const serial(deviceId);
  NodePaths const paths("/" + deviceId);
  if (isKx4Serial(static_cast<unsigned>(serial.number()))) {
    for (std::string const& path : session.listNodes(
             paths, DeviceSettingsSession::kRecursive | DeviceSettingsSession::kAbsolute |
                        DeviceSettingsSession::kLeavesOnly | DeviceSettingsSession::kSettingsOnly)) {
      list.emplace_back(path, doubleText);
    }
    return list;
  }
  boost::json::value const json = boost::json::parse(session.listNodesJson(paths, DeviceSettingsSession::kSettingsOnly));
  for (auto const& member : json.as_object()) {
    list.emplace_back(std::string(member.key()), std::string(member.value().as_object().at("Type").as_string()));
  }
  return list;
}

// Puts the DEMODSELECT node of every external reference before its ENABLE node.
void orderExternalReferences(NodeList& list) {
  auto position = list.begin();
  for (unsigned i = 0;; ++i) {
    std::string const prefix = "/EXTREFS/" + std::to_string(i) + "/";
    auto enable = std::find_if(position, list.end(),
                               [&](auto const& p) { return boost::algorithm::ends_with(p.first, prefix + "ENABLE"); });
    if (enable == list.end()) {
      return;
    }
    auto select = std::find_if(enable, list.end(), [&](auto const& p) {
      return boost::algorithm::ends_with(p.first, prefix + "DEMODSELECT");
    });
    if (select != list.end() && select != enable) {
      std::iter_swap(enable, select);
    }
    position = enable;
  }
}

std::string enablePattern(DeviceType const& type) {
  std::string pattern = ".*/SIGOUTS/.*/AUTORANGE|.*/EXTREFS/.*/ENABLE";
  if (type.family() == DeviceFamily::KX4) {
    if (type.hasOption(DeviceOption::PLL)) {
      pattern += "|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
    }
    if (type.hasOption(DeviceOption::PID)) {
      pattern += "|.*/PIDS/.*/ENABLE";
    }
  } else if (type.hasOption(DeviceOption::PID)) {
    pattern += "|.*/PIDS/.*/ENABLE|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
  }
  if (type.hasOption(DeviceOption::IA)) {
    pattern += "|.*/IMPS/.*/ENABLE";
  }
  if (type.hasOption(DeviceOption::BOX)) {
    pattern += "|.*/INPUTPWAS/.*/INPUTINTERLOCK";
  }
  return pattern;
}

void checkDevice(DeviceSettingsSession& session, pt::ptree const& entry, std::string const& deviceId,
                 DeviceType const& current) {
  DeviceType const saved(entry.get<std::string>("<xmlattr>.deviceType", "<unknown>"), "");
  if (!(current == saved)) {
    TOLVA_LOG(warning) << "Current device type '" << current
                       << "' does not match the one saved in the settings file: '" << saved << "'";
  }
  std::string const serial = entry.get<std::string>("<xmlattr>.deviceSerial", "<unknown>");
  if (serial != deviceId) {
    TOLVA_LOG(warning) << "Current device serial '" << deviceId
                       << "' differs from the one saved in the settings file: '" << serial << "'";
  }
  for (auto const& [key, option] : entry.get_child("options")) {
    std::string const text = option.data();
    try {
      if (!current.options().contains(toDeviceOption(text))) {
        TOLVA_LOG(warning) << "Current device does not have the option '" << text
                           << "' which is present in the settings file";
      }
    } catch (Exception const&) {
      if (text.find("DEMOD") == std::string::npos && text.find("PLL") == std::string::npos && text != "KX4TA" &&
          text != "KX4CA") {
        TOLVA_LOG(warning) << "Unknown option ('" << text
                           << "') found in the settings file. Consider upgrading to a newer Meridan version.";
      }
    }
  }
}

bool readDouble(std::string const& text, double& value) {
  try {
    value = boost::lexical_cast<double>(text);
    return true;
  } catch (boost::bad_lexical_cast const&) {
    return false;
  }
}

void writeNode(DeviceSettingsSession& session, pt::ptree const& nodes, NodeList::value_type const& pair,
               std::string const& deviceId, ValuePass pass) {
  std::string const& path = pair.first;
  std::string const elementPath = settingsElementPath(path, deviceId);
  auto element = nodes.get_child_optional(elementPath);
  if (!element) {
    if (pass == ValuePass::write) TOLVA_LOG(warning) << "Path '" << elementPath << "' not found in settings file.";
    return;
  }
  if (element->get_child_optional("<xmlattr>.complextype")) {
    std::complex<double> const value(boost::lexical_cast<double>(element->get<std::string>("real")),
                                     boost::lexical_cast<double>(element->get<std::string>("imag")));
    if (pass == ValuePass::write) session.setComplex(NodePath(path), value);
    return;
  }
  if (auto vectorType = element->get_optional<std::string>("<xmlattr>.vectortype")) {
    QXVectorElementType_enum type;
    try {
      type = static_cast<QXVectorElementType_enum>(boost::lexical_cast<int>(*vectorType));
    } catch (boost::bad_lexical_cast const&) {
      type = stringToElementType(*vectorType);
    }
    dispatchOnVectorType(type, VectorSettingToDeviceDispatcher{session, path, element->data(), pass});
    return;
  }
  if (pass == ValuePass::check) return;
  std::string const& text = element->data();
  double value = std::numeric_limits<double>::quiet_NaN();
  if (!readDouble(text, value)) {
    // A damaged file: the node keeps its value, and the log says which one.
    TOLVA_LOG(warning) << "Value '" << text << "' of the path '" << path
                       << "' in the settings file is no number - ignored.";
    return;
  }
  // A node saved while its value was NaN keeps the value it has.
  if (std::isnan(value)) return;
  std::string const& type = pair.second;
  try {
    if (type == doubleText) {
      session.asyncSetDouble(NodePath(path), value);
      return;
    }
    if (type.find("Integer") == std::string::npos) {
      TOLVA_LOG(warning) << "Unexpected settings type: " << type << " . Will treat it as Integer.";
    }
    // Integers saved as such are restored exactly; other numbers are
    // truncated toward zero.
    std::int64_t integer;
    try {
      integer = boost::lexical_cast<std::int64_t>(text);
    } catch (boost::bad_lexical_cast const&) {
      if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) {
        TOLVA_LOG(warning) << "Value '" << text << "' of the path '" << path
                           << "' does not fit an integer node - ignored.";
        return;
      }
      integer = static_cast<std::int64_t>(std::trunc(value));
    }
    session.asyncSetInt(NodePath(path), integer);
  } catch (QXAPIException const&) {
    TOLVA_LOG(warning) << "Error setting the value '" << value << "' to the path '" << path << "' - ignored.";
  }
}

}  // namespace

std::string settingsElementPath(std::string const& listedPath, std::string const& deviceId) {
  std::string path = boost::algorithm::to_lower_copy(listedPath);
  boost::algorithm::replace_first(path, "/" + deviceId + "/", "");
  boost::algorithm::replace_all(path, "/", ".");
  return boost::regex_replace(path, reChannel, "\\.ch$1", boost::format_perl);
}

void applySettingsToDevice(DeviceSettingsSession& session, boost::optional<pt::ptree const&> const& entry,
                           std::string const& deviceId) {
  if (!entry) {
    BOOST_THROW_EXCEPTION(Exception("No settings entry for device " + deviceId + "."));
  }
  DeviceType const current = getDeviceType(session, deviceId);
  checkDevice(session, *entry, deviceId, current);

  // Taken before anything is switched off: an entry without values must leave the instrument as it is.
  pt::ptree const& nodes = entry->get_child("nodes");
  NodeList list = listSettingsNodes(session, deviceId);
  orderExternalReferences(list);
  for (auto const& pair : list) {
    try {
      writeNode(session, nodes, pair, deviceId, ValuePass::check);
    } catch (std::exception const& e) {
      BOOST_THROW_EXCEPTION(Exception("Value of the path '" + pair.first + "' in the settings file is damaged (" +
                                      e.what() + "); nothing was written."));
    }
  }

  NodeFinder const finder{Regex(enablePattern(current), Regex::perl | Regex::icase)};
  for (auto const& pair : list) {
    if (finder(pair)) {
      session.asyncSetInt(NodePath(pair.first), 0);
    }
  }
  session.sync();

  for (auto const& pair : list) {
    writeNode(session, nodes, pair, deviceId, ValuePass::write);
  }
  session.sync();
}

void CsvSettingToVector<double>::operator()(std::vector<double>& values, std::string const& text) const {
  for (std::string const& element : elements(text)) {
    values.push_back(std::stod(element));
  }
}

void csvToVector(std::string const& text, std::vector<double>& values) { CsvSettingToVector<double>()(values, text); }

}  // namespace tolva
