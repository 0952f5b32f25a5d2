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

std::string getUniqueName(std::string const& base, int line, int number) {
  return "__" + base + "_" + std::to_string(line) + "_" + std::to_string(number);
}

}  // namespace tolva
