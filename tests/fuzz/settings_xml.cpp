// Device settings files: any text as the file, loaded as a save or a load
// would load it, and its entry applied to an instrument whose node listing
// names the entry's own elements (with types that vary by path), so that the
// values of the file are read as every node type reads them.

#include <cctype>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/errors/exception.h"
#include "base/errors/vector_element_type.h"
#include "files/settings/device_settings.h"
#include "files/settings/settings_session.h"
#include "fuzz_input.h"
#include "sandbox.h"

using namespace tolva;
namespace pt = boost::property_tree;

namespace {

std::string const deviceId = "dev2345";

// An instrument that accepts every write.
class Instrument : public DeviceSettingsSession {
 public:
  explicit Instrument(std::string listing) : listing_(std::move(listing)) {}

  std::string getString(NodePath const& path) override {
    return path.string().find("devtype") != std::string::npos ? "VTRLI" : "MOD\nPID";
  }
  void sync() override {}
  std::vector<std::shared_ptr<QxNode>> getNodes(NodePaths const&, std::uint32_t) override { return {}; }
  std::vector<std::string> listNodes(NodePaths const&, std::uint32_t) override { return {}; }
  std::string listNodesJson(NodePaths const&, std::uint32_t) override { return listing_; }
  void asyncSetInt(NodePath const&, std::int64_t) override {}
  void asyncSetDouble(NodePath const&, double) override {}
  void setComplex(NodePath const&, std::complex<double> const&) override {}
  void setVector(NodePath const&, void const* data, QXVectorElementType_enum type, std::size_t count) override {
    // Every byte the caller claims to hand over is read.
    auto const* bytes = static_cast<unsigned char const*>(data);
    auto const size = count * vectorElementSizeInBytes(type);
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
    checksum_ += sum;
  }

 private:
  std::string listing_;
  unsigned checksum_ = 0;
};

// The listed path of an element path: "ch<n>" components become "<n>".
std::string listedPath(std::string const& elementPath) {
  std::string out = "/" + deviceId;
  std::size_t start = 0;
  while (start <= elementPath.size()) {
    auto end = elementPath.find('/', start);
    if (end == std::string::npos) end = elementPath.size();
    auto part = elementPath.substr(start, end - start);
    if (part.size() > 2 && part.compare(0, 2, "ch") == 0 && std::isdigit(static_cast<unsigned char>(part[2]))) {
      part = part.substr(2);
    }
    out += "/" + part;
    start = end + 1;
  }
  return boost::algorithm::to_upper_copy(out);
}

void listLeaves(pt::ptree const& tree, std::string const& prefix, int depth, boost::json::object& listing) {
  static char const* const types[] = {"Integer (64 bit)", "Integer (enumerated)", "Double", "Complex",
                                      "ZIVectorData",     "String",               "Unknown"};
  for (auto const& [name, child] : tree) {
    if (name == "<xmlattr>" || name == "<xmlcomment>" || listing.size() >= 64) continue;
    auto const path = prefix.empty() ? name : prefix + "/" + name;
    bool const leaf = child.empty() || child.find("<xmlattr>") != child.not_found() || depth >= 8;
    if (leaf) {
      listing[listedPath(path)] = boost::json::object{{"Type", types[std::hash<std::string>()(path) % 7]}};
    } else {
      listLeaves(child, path, depth + 1, listing);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static fuzz::Sandbox const sandbox("settings");
  static std::filesystem::path const file = sandbox.path() / "settings.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char const*>(data),
                                                                 static_cast<std::streamsize>(size));
  pt::ptree document;
  try {
    document = loadXmlFile(file);
  } catch (Exception const&) {
    return 0;
  }
  getSettingsFormat(document);
  auto entry = getSettingsNodeWithAttribute(document, "deviceSettings", "deviceSerial", deviceId);
  if (!entry) entry = getSettingsNode(document, "deviceSettings");
  if (!entry) return 0;
  boost::json::object listing;
  if (auto const nodes = entry->get_child_optional("nodes")) listLeaves(*nodes, "", 0, listing);
  Instrument instrument(boost::json::serialize(listing));
  try {
    applySettingsToDevice(instrument, entry, deviceId);
  } catch (std::exception const&) {
    // An element that cannot be read ends the apply.
  }
  return 0;
}
