#include "wavl/waveforms/waveform.h"

#include <array>
#include <stdexcept>

namespace tolva {

Waveform::Waveform(std::string waveformName, File::Type waveformType, DeviceConstants const& constants)
    : name(std::move(waveformName)),
      type(waveformType),
      minLengthSamples(static_cast<std::int32_t>(constants.minPlayLength)),
      deviceConstants(&constants) {}

std::string typeToStr(Waveform::File::Type type) {
  static std::array<char const*, 3> const names{"csv", "raw", "gen"};
  if (type < 0 || type > 2) throw std::out_of_range("unordered_map::at: key not found");
  return names[static_cast<std::size_t>(type)];
}

Waveform::File::Type typeFromStr(std::string const& text) {
  static std::unordered_map<std::string, Waveform::File::Type> const types{
      {"csv", Waveform::File::csv}, {"raw", Waveform::File::raw}, {"gen", Waveform::File::gen}};
  return types.at(text);
}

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

WaveformIR::WaveformIR(Waveform const& source) : Waveform(source), alignment(source.deviceConstants->allocationGranule) {
  if (file) {
    file->layout = 0;
    file->columnLayout = 1;
    file->integerValues = 1;
    file->hash.clear();
  }
}

boost::property_tree::ptree WaveformIR::toJsonElement(SampleFormat) const {
  boost::property_tree::ptree entry;
  entry.put("name", name);
  entry.put("filename", file ? file->name : std::string());
  entry.put("function", functionArgs);
  entry.put("channels", std::to_string(signal.channels));
  std::uint8_t used = 0;
  for (auto bits : signal.markerBits) used |= static_cast<std::uint8_t>(bits & 3);
  int const markerCount = used >= 2 ? 2 : used;
  std::string markers;
  for (std::uint16_t c = 0; c < signal.channels; ++c) {
    markers += (c == 0 ? "" : ";") + std::to_string(markerCount);
  }
  entry.put("marker_bits", markers);
  entry.put("length", std::to_string(static_cast<std::int32_t>(signal.length)));
  entry.put("timestamp", "0000000000000000");
  entry.put("play_config", std::to_string(playConfig));
  return entry;
}

std::string getUniqueName(std::string const& base, int line, int number) {
  return "__" + base + "_" + std::to_string(line) + "_" + std::to_string(number);
}

}  // namespace tolva
