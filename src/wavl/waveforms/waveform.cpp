/*
 * Builds, stores, compares and measures the record that describes one waveform. A record starts
 * from device limits, goes to JSON and back, and is copied into one view for evaluation and
 * another for memory placement. Both views copy the base record but share its file description
 * through a pointer. The size functions need only the signal's length and channel count and the
 * stored device constants, not the samples themselves.
 */
#include "wavl/waveforms/waveform.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <boost/json.hpp>

#include "base/utils/never_destroyed.h"

namespace tolva {

Waveform::Waveform(std::string waveformName, File::Type waveformType, DeviceConstants const& constants)
    : name(std::move(waveformName)),
      type(waveformType),
      minLengthSamples(static_cast<std::int32_t>(constants.minPlayLength)),
      deviceConstants(constants) {}

// Of the file only the name is written. A waveform without a file gives an empty text, which
// fromJson turns back into no file.
boost::json::value Waveform::toJson() const {
  boost::json::object obj;
  obj["name"] = name;
  obj["type"] = typeToStr(type);
  obj["functionArgs"] = functionArgs;
  obj["fileName"] = file ? file->name : std::string();
  obj["load"] = load;
  obj["globalAddress"] = globalAddress;
  obj["genFunc"] = genFunc;
  obj["waveIndex"] = waveIndex;
  obj["minLengthSamples"] = minLengthSamples;
  obj["allocationSize"] = allocationSize;
  obj["signal"] = signal.toJson();
  obj["playConfig"] = playConfig;
  return obj;
}

Waveform Waveform::fromJson(boost::json::value const& json, DeviceConstants const& constants) {
  auto const& obj = json.as_object();
  std::string const waveName(obj.at("name").as_string());
  File::Type const waveType = typeFromStr(std::string(obj.at("type").as_string()));
  std::string const args(obj.at("functionArgs").as_string());
  std::string const fileName(obj.at("fileName").as_string());
  bool const loaded = obj.at("load").as_bool();
  // A uint32_t stored in a Boost.JSON value is held as uint64, but the same number parsed from
  // text arrives as int64. to_number accepts both kinds, where as_uint64 would throw on the parsed
  // one.
  auto const address = static_cast<std::uint32_t>(obj.at("globalAddress").to_number<std::uint64_t>());
  std::string const generator(obj.at("genFunc").as_string());
  auto const config = static_cast<std::int32_t>(obj.at("playConfig").as_int64());
  auto const index = static_cast<std::int32_t>(obj.at("waveIndex").as_int64());
  auto const minimum = static_cast<std::int32_t>(obj.at("minLengthSamples").as_int64());
  auto const allocation = static_cast<std::uint32_t>(obj.at("allocationSize").to_number<std::uint64_t>());
  Signal samples = Signal::fromJson(obj.at("signal"));

  Waveform w(waveName, waveType, constants);
  w.functionArgs = args;
  if (!fileName.empty()) w.file = std::make_shared<File>(fileName);
  w.load = loaded;
  w.globalAddress = address;
  w.genFunc = generator;
  w.playConfig = config;
  w.waveIndex = index;
  // Replaces the device minimum that the constructor has put there.
  w.minLengthSamples = minimum;
  w.allocationSize = allocation;
  w.signal = std::move(samples);
  return w;
}

bool Waveform::operator==(Waveform const& other) const {
  // Files are compared by content, so two separate File objects may be equal; a waveform with a
  // file never equals one without.
  bool const sameFile = (!file && !other.file) || (file && other.file && *file == *other.file);
  return name == other.name && type == other.type && functionArgs == other.functionArgs && sameFile &&
         load == other.load && globalAddress == other.globalAddress && genFunc == other.genFunc &&
         playConfig == other.playConfig && waveIndex == other.waveIndex &&
         minLengthSamples == other.minLengthSamples && allocationSize == other.allocationSize &&
         signal == other.signal;
}

// With a granule of 16, a minimum of 32, one channel and 14 bits, 100 samples pad to 112, which is
// 1568 bits or 196 bytes; 5 samples round to 16 and are then raised to 32.
std::uint64_t Waveform::getBytesPerDevice() const {
  // Reserve-only waveforms reach lengths and channel counts that no memory
  // holds; the product is taken in 128 bits and saturates, so it cannot wrap
  // around to a size that looks placeable.
  using Wide = unsigned __int128;
  Wide const length = signal.length;
  Wide padded = 0;
  // An empty signal takes no bytes; the minimum length applies only once there is a sample.
  if (length > 0) {
    // A granule of 0 counts as 1, which keeps the division below defined.
    Wide const granule = std::max<std::uint64_t>(deviceConstants.playLengthGranule, 1);
    padded = std::max<Wide>((length + granule - 1) / granule * granule, deviceConstants.minPlayLength);
  }
  Wide const bytes = (padded * signal.channels * static_cast<std::uint64_t>(std::max(deviceConstants.sampleBits, 0)) + 7) / 8;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::uint32_t Waveform::getSizePerDevice() const {
  // The clamp must come before the cast, which would otherwise keep only the low 32 bits:
  // 0x100000010 would become 16.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(getBytesPerDevice(), 0xFFFFFFFFu));
}

std::string typeToStr(Waveform::File::Type type) {
  static std::array<char const*, 3> const names{"csv", "raw", "gen"};
  // The names stand in the order of the enum values, which serve as the array index.
  if (type < 0 || type > 2) throw std::out_of_range("unordered_map::at: key not found");
  return names[static_cast<std::size_t>(type)];
}

Waveform::File::Type typeFromStr(std::string const& text) {
  static std::unordered_map<std::string, Waveform::File::Type> const& types =
      neverDestroyed<std::unordered_map<std::string, Waveform::File::Type>>(
          std::unordered_map<std::string, Waveform::File::Type>{
              {"csv", Waveform::File::csv}, {"raw", Waveform::File::raw}, {"gen", Waveform::File::gen}});
  return types.at(text);
}

// The use count and the modified mark start afresh, while origin, arguments and wave index come
// along. The source is dereferenced at once, so it must not be null.
WaveformFront::WaveformFront(std::shared_ptr<WaveformFront> const& source, std::string newName)
    : Waveform(*source),
      useCount(1),
      modified(false),
      duplicateName(source->duplicateName),
      functionArgValues(source->functionArgValues) {
  name = std::move(newName);
}

std::string WaveformFront::toString() const {
  char const* typeName = type == File::csv ? "CSV" : type == File::raw ? "RAW" : type == File::gen ? "GEN" : "UNDEF";
  return "Name: " + name + " (" + typeName + ") " + std::to_string(static_cast<std::int32_t>(signal.length)) +
         " samples & " + std::to_string(signal.channels) + " channels";
}

WaveformIR::WaveformIR(Waveform const& source) : Waveform(source), alignment(source.deviceConstants.allocationGranule) {
  if (file) {
    file->layout = 0;
    file->columnLayout = 1;
    file->integerValues = 1;
    file->hash.clear();
  }
}

std::shared_ptr<WaveformIR> WaveformIR::adopt(Waveform const& source) { return std::make_shared<WaveformIR>(source); }

boost::property_tree::ptree WaveformIR::toJsonElement(SampleFormat) const {
  boost::property_tree::ptree entry;
  entry.put("name", name);
  entry.put("filename", file ? file->name : std::string());
  entry.put("function", functionArgs);
  entry.put("channels", std::to_string(signal.channels));
  std::uint8_t used = 0;
  for (auto bits : signal.markerBits) used |= static_cast<std::uint8_t>(bits & 3);
  // The low two bits of all channels are merged first. Merged values 0 and 1 give that many
  // markers; 2 and 3 both give 2, so the second marker alone also counts as two.
  int const markerCount = used >= 2 ? 2 : used;
  std::string markers;
  // Each channel gets the same merged count, so two channels with two markers give "2;2".
  for (std::uint16_t c = 0; c < signal.channels; ++c) {
    markers += (c == 0 ? "" : ";") + std::to_string(markerCount);
  }
  entry.put("marker_bits", markers);
  entry.put("length", std::to_string(static_cast<std::int32_t>(signal.length)));
  entry.put("timestamp", "0000000000000000");
  entry.put("play_config", std::to_string(playConfig));
  return entry;
}

// The text is unique only if number differs between calls; WavetableManager::uniqueName raises its
// counter each time, since several waveforms can come from one line.
std::string getUniqueName(std::string const& base, int line, int number) {
  return "__" + base + "_" + std::to_string(line) + "_" + std::to_string(number);
}

}  // namespace tolva
