#include "files/settings/device_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "files/common/xml_document.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva {

namespace pt = boost::property_tree;
namespace fs = boost::filesystem;

Regex const& reChannel = neverDestroyed<Regex>("\\.([0-9])", Regex::perl);

namespace {

// Element paths are built from node path parts, which never hold "/"; they
// use it as separator so that no part is split further.
pt::ptree::path_type at(std::string const& path) { return pt::ptree::path_type(path, '/'); }

// The element path below the entry for a node of the device: "nodes", then the
// path's parts after the leading empty ones and the device id, those that
// begin with a digit prefixed with "ch".
std::string elementPathOf(std::string const& nodePath, std::string const& deviceId) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, nodePath, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
  std::string path = "nodes";
  bool leading = true;
  for (std::string const& part : parts) {
    if (leading && (part.empty() || part == deviceId)) {
      continue;
    }
    leading = false;
    path += '/';
    if (!part.empty() && part[0] >= '0' && part[0] <= '9') {
      path += "ch";
    }
    path += part;
  }
  return path;
}

std::string formatDouble(double value) { return fmt::format("{:.17g}", value); }

// Floating elements in their shortest form that reads back to the same value.
template <class T>
std::string elementText(T const& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
    return elementText(value.real()) + "|" + elementText(value.imag());
  } else {
    return std::to_string(value);
  }
}

// The payload of a vector value as elements of T, in the machine's byte order.
template <class T>
std::vector<T> elementsOf(CoreVectorData const& value) {
  std::vector<T> result;
  auto const& bytes = value.vectorData();
  if (!bytes) {
    return result;
  }
  result.resize(bytes->size() / sizeof(T));
  if (!result.empty()) {
    std::memcpy(result.data(), bytes->data(), result.size() * sizeof(T));
  }
  return result;
}

void appendVectorValue(pt::ptree& entry, std::string const& path, std::string const& nodePath,
                       CoreVectorData const& value) {
  if (value.hasTransferError()) {
    TOLVA_LOG(error) << "Vector transfer error while saving settings. Path: " << path;
  }
  switch (value.elementType) {
    case QXVET_UINT8: return appendVector(entry, path, elementsOf<unsigned char>(value), value.elementType);
    case QXVET_UINT16: return appendVector(entry, path, elementsOf<unsigned short>(value), value.elementType);
    case QXVET_UINT32: return appendVector(entry, path, elementsOf<unsigned int>(value), value.elementType);
    case QXVET_UINT64: return appendVector(entry, path, elementsOf<unsigned long>(value), value.elementType);
    case QXVET_FLOAT: return appendVector(entry, path, elementsOf<float>(value), value.elementType);
    case QXVET_DOUBLE: return appendVector(entry, path, elementsOf<double>(value), value.elementType);
    case QXVET_COMPLEX_FLOAT:
      return appendVector(entry, path, elementsOf<std::complex<float>>(value), value.elementType);
    case QXVET_COMPLEX_DOUBLE:
      return appendVector(entry, path, elementsOf<std::complex<double>>(value), value.elementType);
    case QXVET_ASCIIZ: {
      auto const& bytes = value.vectorData();
      std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
      text = text.substr(0, text.find('\0'));
      // Written raw, such a text would make a file that XML parsers refuse.
      if (std::string const fault = xmlTextFault(text); !fault.empty()) {
        BOOST_THROW_EXCEPTION(
            Exception("Cannot save the text of node '" + nodePath + "' in a settings file: " + fault + "."));
      }
      entry.put(at(path), text);
      entry.put(at(path + "/<xmlattr>/vectortype"), std::to_string(QXVET_ASCIIZ));
      return;
    }
    default:
      TOLVA_LOG(error) << "Unsupported CoreVectorData type " << static_cast<unsigned>(value.elementType)
                       << " found while saving settings " << path;
  }
}

}  // namespace

void readDeviceSettings(DeviceSettingsSession& session, CoreNodeTree& tree, std::string const& deviceId) {
  session.sync();
  for (auto const& node : session.getNodes(NodePaths("/" + deviceId), DeviceSettingsSession::kSettingsOnly)) {
    if (node) {
      tree.insert(node->getName(), node);
    }
  }
}

void appendDeviceSettings(pt::ptree& entry, CoreNodeTree const& tree, std::string const& deviceId) {
  for (auto const& [nodePath, node] : tree) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, nodePath, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
    if (parts.size() >= 2 && parts[1] != deviceId) {
      continue;
    }
    if (!node) {
      continue;
    }
    std::string const path = elementPathOf(nodePath, deviceId);
    if (auto const* vector = dynamic_cast<QxData<CoreVectorData> const*>(node.get())) {
      appendVectorValue(entry, path, nodePath, vector->getLast());
    } else if (auto const* complex = dynamic_cast<QxData<CoreComplex> const*>(node.get())) {
      CoreComplex const& value = complex->getLast();
      pt::ptree element;
      element.put("real", formatDouble(value.real));
      element.put("imag", formatDouble(value.imag));
      entry.put_child(at(path), element);
      entry.put(at(path + "/<xmlattr>/complextype"), "double");
    } else if (auto const* integer = dynamic_cast<QxData<CoreInteger> const*>(node.get())) {
      entry.put(at(path), std::to_string(integer->getLast().value));
    } else if (auto const* unsigned64 = dynamic_cast<QxData<std::uint64_t> const*>(node.get())) {
      entry.put(at(path), std::to_string(unsigned64->getLast()));
    } else {
      entry.put(at(path), formatDouble(node->toDouble()));
    }
  }
}

void appendDeviceOptions(pt::ptree& entry, DeviceType const& type, std::string const& serial) {
  std::ostringstream typeName;
  typeName << type;
  entry.put("<xmlattr>.deviceType", typeName.str());
  entry.put("<xmlattr>.deviceSerial", serial);
  pt::ptree& options = entry.put("options", "");
  options.clear();
  for (DeviceOption option : type.options()) {
    options.add("option", toString(option, type.family()));
  }
}

template <class T>
void appendVector(pt::ptree& entry, std::string const& elementPath, std::vector<T> const& values,
                  QXVectorElementType_enum type) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) {
      text += ',';
    }
    text += elementText(values[i]);
  }
  entry.put(at(elementPath), text);
  entry.put(at(elementPath + "/<xmlattr>/vectortype"),
            elementTypeToString(type, [](QXVectorElementType_enum t) -> std::string { failWithException(t); }));
}

template void appendVector(pt::ptree&, std::string const&, std::vector<unsigned char> const&, QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<unsigned short> const&,
                           QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<unsigned int> const&, QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<unsigned long> const&, QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<float> const&, QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<double> const&, QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<std::complex<float>> const&,
                           QXVectorElementType_enum);
template void appendVector(pt::ptree&, std::string const&, std::vector<std::complex<double>> const&,
                           QXVectorElementType_enum);

std::string elementTypeToString(QXVectorElementType_enum type,
                                std::function<std::string(QXVectorElementType_enum)> const& fallback) {
  static char const* const kNames[] = {"uint8",  "uint16", "uint32",        "uint64",        "float",
                                       "double", "asciiz", "complex_float", "complex_double"};
  auto const index = static_cast<unsigned>(type);
  return index < 9 ? kNames[index] : fallback(type);
}

pt::ptree& insertSettings(pt::ptree& document, CalVer const& version) {
  if (!document.get_child_optional("settings")) {
    document.put_child("settings", pt::ptree());
  }
  pt::ptree& settings = document.get_child("settings");
  settings.put("<xmlattr>.format", std::to_string(kSettingsFormat));
  settings.put("head", "");
  settings.put("head.version", std::to_string(version.year()) + "." + std::to_string(version.month()));
  settings.put("head.revision", std::to_string(version.build()));
  settings.put("head.modified", std::to_string(static_cast<std::int64_t>(std::time(nullptr))));
  return settings;
}

void ptreeToFile(pt::ptree const& document, fs::path const& file) {
  if (std::string const fault = xmlDocumentFault(document); !fault.empty()) {
    BOOST_THROW_EXCEPTION(Exception("Cannot write settings file " + file.string() + ": " + fault + "."));
  }
  std::ostringstream xml;
  pt::write_xml(xml, document, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  std::string const text = xml.str();
  // Each save writes a temporary of its own beside the file and renames it
  // over the file, so that the file always holds one whole document, also
  // while another save of the same file is under way.
  fs::path const directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temporary = directory / fs::unique_path(".settings-%%%%-%%%%-%%%%.tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(Exception("Unable to write to file " + file.string()));
  }
  // The file replaced keeps its permissions: a settings file only its owner may read stays so.
  bool written = true;
  if (struct stat replaced {}; ::stat(file.c_str(), &replaced) == 0) {
    written = ::fchmod(fd, replaced.st_mode & 07777) == 0;
  }
  for (std::size_t done = 0; written && done < text.size();) {
    ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      written = false;
    }
  }
  written = ::close(fd) == 0 && written;
  boost::system::error_code ec;
  if (written) fs::rename(temporary, file, ec);
  if (!written || ec) {
    fs::remove(temporary, ec);
    BOOST_THROW_EXCEPTION(Exception("Unable to write to file " + file.string()));
  }
}

pt::ptree loadXmlFile(fs::path const& file) {
  if (!fs::exists(file)) {
    return {};
  }
  try {
    return utils::filesystem::readXml(file, pt::xml_parser::trim_whitespace);
  } catch (Exception const&) {
    throw;
  } catch (std::exception const& e) {
    BOOST_THROW_EXCEPTION(Exception("Error reading settings file '" + file.string() + "': " + e.what()));
  }
}

pt::ptree loadXmlFileWithoutDeviceEntries(fs::path const& file) {
  if (!fs::exists(file)) {
    return {};
  }
  try {
    return readXmlFileWithout(file, pt::xml_parser::trim_whitespace, "settings", "deviceSettings");
  } catch (Exception const&) {
    throw;
  } catch (std::exception const& e) {
    BOOST_THROW_EXCEPTION(Exception("Error reading settings file '" + file.string() + "': " + e.what()));
  }
}

boost::optional<pt::ptree const&> getSettingsNode(pt::ptree const& document, std::string const& name) {
  if (auto settings = document.get_child_optional("settings")) {
    return settings->get_child_optional(name);
  }
  return document.get_child_optional(name);
}

boost::optional<pt::ptree const&> getSettingsNodeWithAttribute(pt::ptree const& document, std::string const& name,
                                                               std::string const& attribute,
                                                               std::string const& value) {
  auto settings = document.get_child_optional("settings");
  if (!settings) {
    return document.get_child_optional(name);
  }
  for (auto const& [key, child] : *settings) {
    if (key == name && child.get<std::string>("<xmlattr>." + attribute, "unknown") == value) {
      return child;
    }
  }
  return boost::none;
}

SettingsFormat getSettingsFormat(pt::ptree const& document) {
  if (document.empty()) {
    return 1;
  }
  auto settings = document.get_child_optional("settings");
  if (!settings) {
    return 0;
  }
  return settings->get<SettingsFormat>("<xmlattr>.format", 1);
}

}  // namespace tolva
