#pragma once

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/utils/regex.h"
#include "base/utils/version/cal_ver.h"
#include "device/device_type.h"
#include "files/settings/settings_session.h"
#include "nodes/core_node_tree.h"
#include "tolva/qx_types.h"

// Device settings files: one XML document holding, per instrument, its device
// type, serial, installed options and the value of every settings node, and
// the way back from such an entry to a connected instrument.
//
// Numbers are written in the classic locale: plain floating values with 17
// significant digits, floating vector elements in their shortest form that
// reads back to the same value, integer nodes as exact integers, so that a
// loaded file restores the values it was saved from.

namespace tolva {

using SettingsFormat = unsigned;

// The format number this system writes into "settings".
inline constexpr SettingsFormat kSettingsFormat = 6;

// Matches a "." followed by a digit; the way from a listed node path to its
// element path puts "ch" before such a digit.
extern Regex const& reChannel;

// Reads the current values of the device's settings nodes into the tree;
// paths already in the tree keep their nodes.
void readDeviceSettings(DeviceSettingsSession& session, CoreNodeTree& tree, std::string const& deviceId);

// Writes the device's nodes of the tree below "nodes" of the entry; nodes of
// other devices are passed over. A text value that XML cannot carry is refused
// with an exception naming its node.
void appendDeviceSettings(boost::property_tree::ptree& entry, CoreNodeTree const& tree, std::string const& deviceId);

// The entry's "deviceType" and "deviceSerial" attributes and its "options".
void appendDeviceOptions(boost::property_tree::ptree& entry, DeviceType const& type, std::string const& serial);

// The vector's elements joined by "," at the element path, with its
// "vectortype" attribute.
template <class T>
void appendVector(boost::property_tree::ptree& entry, std::string const& elementPath, std::vector<T> const& values,
                  QXVectorElementType_enum type);

// "uint8" ... "complex_double" for 0 to 8; the fallback's text for any other value.
std::string elementTypeToString(QXVectorElementType_enum type,
                                std::function<std::string(QXVectorElementType_enum)> const& fallback);

// Stamps the document with the format and the version and time of this save;
// returns its "settings" element.
boost::property_tree::ptree& insertSettings(boost::property_tree::ptree& document, CalVer const& version);

// Writes the document as XML. The text goes to a temporary file of this save
// beside the target, which then replaces the target: a failed save leaves the
// old file, and saves of one file at once leave one of their documents. A
// document that XML cannot carry as it is (see xmlDocumentFault) is refused.
void ptreeToFile(boost::property_tree::ptree const& document, boost::filesystem::path const& file);

// The document in the file; an empty document when there is no file. A file
// that exists but cannot be read or parsed, or whose elements nest deeper than
// kMaxXmlNesting, throws, so that a save never replaces a damaged file with a
// new one.
boost::property_tree::ptree loadXmlFile(boost::filesystem::path const& file);

// The document in the file as loadXmlFile gives it, without the device
// entries ("deviceSettings") of its "settings" element: what a save keeps of
// the file it merges into. The whole file is checked and parsed all the same
// (failures as loadXmlFile's); the entries are only never built.
boost::property_tree::ptree loadXmlFileWithoutDeviceEntries(boost::filesystem::path const& file);

boost::optional<boost::property_tree::ptree const&> getSettingsNode(boost::property_tree::ptree const& document,
                                                                   std::string const& name);
// The first entry of that element name whose attribute has the value (a
// missing attribute counts as "unknown").
boost::optional<boost::property_tree::ptree const&> getSettingsNodeWithAttribute(
    boost::property_tree::ptree const& document, std::string const& name, std::string const& attribute,
    std::string const& value);
// 0 for an older layout without "settings", 1 for an empty document or a
// missing format, otherwise the "format" attribute.
SettingsFormat getSettingsFormat(boost::property_tree::ptree const& document);

// The element path below "nodes" of a node path as the server lists it.
std::string settingsElementPath(std::string const& listedPath, std::string const& deviceId);

// Writes one device's entry to the instrument: warns about a different type,
// serial or missing option, switches off the enable nodes, writes every listed
// node in list order and synchronises. Refused writes are logged and skipped;
// an element that cannot be read ends the apply with an exception.
void applySettingsToDevice(DeviceSettingsSession& session,
                           boost::optional<boost::property_tree::ptree const&> const& entry,
                           std::string const& deviceId);

// Appends the numbers of a comma-separated text; empty elements are skipped.
template <class T>
struct CsvSettingToVector;

template <>
struct CsvSettingToVector<double> {
  void operator()(std::vector<double>& values, std::string const& text) const;
};

void csvToVector(std::string const& text, std::vector<double>& values);

}  // namespace tolva
