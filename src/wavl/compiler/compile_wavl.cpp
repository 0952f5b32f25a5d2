/*
 * Turns a JSON settings object and a device description into a compiler configuration, runs one
 * compilation in memory and returns the image with a JSON answer. Arguments are checked step by
 * step before the compiler exists, and the first bad one ends the call through refuse. The device
 * type, chosen from model and sequencer, selects the properties that fill the configuration.
 * Compiler failures are caught at the end and rethrown with the compile report as their text.
 */
#include "wavl/compiler/compile_wavl.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/utils/escaping.h"
#include "base/utils/filesystem/qx_folder.h"
#include "device/device_family.h"
#include "device/device_option.h"
#include "device/device_type.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/awg_device_props.h"
#include "wavl/compiler/awg_compiler.h"

namespace tolva {

namespace {

// Being noreturn, it lets the checks below run on without an else: after a refused null pointer
// the next line may dereference it.
[[noreturn]] void refuse(std::string message) {
  BOOST_THROW_EXCEPTION(Exception(QX_ERROR_INVALID_ARGUMENT, std::move(message)));
}

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF, which a plain char above 0x7F can be.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Maps the runtime type to the template argument that getAwgDeviceProps needs. A new device type
// needs its own case here, or it ends in the unreachable branch.
AwgDeviceProps propsOf(AwgDeviceType type, DeviceType const& device) {
  switch (type) {
    case AwgDeviceTypeAlvek:
      return getAwgDeviceProps<AwgDeviceTypeAlvek>(device);
    case AwgDeviceTypeBrenik:
      return getAwgDeviceProps<AwgDeviceTypeBrenik>(device);
    case AwgDeviceTypeDorvel:
      return getAwgDeviceProps<AwgDeviceTypeDorvel>(device);
    case AwgDeviceTypeCeldraQa:
      return getAwgDeviceProps<AwgDeviceTypeCeldraQa>(device);
    case AwgDeviceTypeCeldraSg:
      return getAwgDeviceProps<AwgDeviceTypeCeldraSg>(device);
    case AwgDeviceTypeCeldraQcSg:
      return getAwgDeviceProps<AwgDeviceTypeCeldraQcSg>(device);
    case AwgDeviceTypeNone:
      return {};
  }
  TOLVA_UNREACHABLE("the program is compiled for one of the device types");
}

}  // namespace

std::pair<std::string, std::string> compileWavl(std::string const& code, std::string devtype, std::string options,
                                                std::size_t index, std::string const& kwargs) {
  boost::json::object settings;
  {
    // With an error code the parser does not throw on bad syntax, so malformed text and valid JSON
    // that is not an object, such as [1], get the same refusal.
    boost::system::error_code parsed;
    auto value = boost::json::parse(kwargs, parsed);
    if (parsed || !value.is_object()) refuse("Sequencer keyword arguments must be a valid JSON object.");
    settings = std::move(value.as_object());
  }
  auto const at = [&](char const* key) { return settings.if_contains(key); };

  AwgSequencerType sequencer = AwgSequencerAuto;
  // A value that is not a string becomes an empty word and is refused, null included; a missing
  // key leaves the automatic choice.
  if (auto const* s = at("sequencer")) {
    std::string const word = s->is_string() ? upper(std::string(s->as_string())) : std::string();
    if (word == "QA") {
      sequencer = AwgSequencerQa;
    } else if (word == "SG") {
      sequencer = AwgSequencerSg;
    } else if (word != "AUTO") {
      refuse("'sequencer' must be one of 'qa', 'sg', or 'auto'.");
    }
  }

  options = upper(std::move(options));
  DeviceType const device(upper(std::move(devtype)), options);
  AwgDeviceType const type = toAwgDeviceType(device.code(), sequencer);
  AwgDeviceProps const props = propsOf(type, device);
  if (props.type == AwgDeviceTypeNone) refuse(makeUnsupportedAwgSequencerErrorMessage(device.code(), sequencer));

  std::string fileName = "output";
  // The user's waveform folder, also when another one is given.
  QxFolder folders("WebServer");
  std::filesystem::path const defaultWaves =
      std::filesystem::path(folders.folderPath(folders.qxFolder(QxFolder::DATA), "awg").string()) / "waves";
  std::filesystem::path waveFolder = defaultWaves;

  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  auto const* const rate = at("samplerate");
  if (device.belongsTo(DeviceFamily::TQAWG)) {
    if (!rate) refuse("'samplerate' is mandatory for TQAWG.");
    // The JSON type counts, not the value: 2000000000 parses as an integer and is refused, while
    // 2.0e9 passes.
    if (!rate->is_double()) refuse("'samplerate' must be a floating point value.");
    sampleRate = rate->as_double();
  } else if (rate && !rate->is_null()) {
    refuse("'samplerate' is relevant for TQAWG only.");
  }
  if (auto const* f = at("filename")) {
    if (!f->is_string()) refuse("'filename' must be a valid string.");
    fileName = std::string(f->as_string());
  }
  // The pointer is kept because the null case of 'waveforms' below asks whether a folder was
  // given.
  auto const* const wavepath = at("wavepath");
  if (wavepath) {
    if (!wavepath->is_string()) refuse("'wavepath' must be a string.");
    waveFolder = std::string(wavepath->as_string());
  }
  std::vector<std::string> waveFiles;
  if (auto const* w = at("waveforms")) {
    if (w->is_string()) {
      std::string const list(w->as_string());
      std::vector<std::string> parts;
      // Compression merges neighbouring separators but still yields an empty part at either end:
      // ";a;;b" splits into "", "a" and "b", hence the check for empty parts.
      boost::algorithm::split(parts, list, boost::algorithm::is_any_of(";"), boost::algorithm::token_compress_on);
      for (auto const& part : parts) {
        if (!part.empty()) waveFiles.push_back((waveFolder / part).string());
      }
    } else if (w->is_null()) {
      // Null asks for the whole folder. The default one is added just when it exists, a folder
      // given by the caller without this test. A missing key adds no files.
      std::error_code missing;
      auto const status = std::filesystem::status(defaultWaves, missing);
      if (wavepath || (!missing && std::filesystem::exists(status))) waveFiles.push_back(waveFolder.string());
    } else {
      refuse("'waveforms' must be a string.");
    }
  }
  // Checked before the narrowing cast: 2147483647 passes, 2147483648 would turn negative.
  if (index > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    refuse("AWG index " + std::to_string(index) + " is out of range.");
  }
  auto const awgIndex = static_cast<std::int32_t>(index);

  AWGCompilerConfig config;
  config.deviceType = props.type;
  config.sampleFormat = props.sampleFormat;
  config.sampleRate = sampleRate;
  config.wavetableBaseAddress = props.waveformBaseAddress;
  config.fixedCacheOffset = props.zeroOffsetCache;
  config.fifoPlay = props.type == AwgDeviceTypeBrenik;
  config.awgIndex = awgIndex;
  config.deviceOptions = splitDeviceOptions(options);

  // The compiler refers to config, which is declared first and therefore destroyed after it.
  AWGCompiler compiler(config);
  std::ostringstream image;
  try {
    compiler.addWaveforms(waveFiles);
    compiler.compileString(code);
    compiler.writeToStream(image, fileName);
    // The padding is counted from the end of the image, wherever writing left the position; an
    // image of 10 bytes gets two NULs.
    image.seekp(0, std::ios::end);
    while (static_cast<std::streamoff>(image.tellp()) % 4 != 0) image.put('\0');
  } catch (QXAWGCompilerException const& e) {
    // A failure that left no message has an empty report, so the exception's own text stands in.
    std::string const report = compiler.getCompileReport();
    BOOST_THROW_EXCEPTION(Exception("Compilation failed: " + (report.empty() ? std::string(e.what()) : report)));
  }
  boost::json::object answer;
  // The report quotes the program, whose bytes need not be UTF-8.
  answer["messages"] = replaceInvalidUtf8(compiler.getCompileReport());
  answer["maxelfsize"] = props.maxElfSize;
  return {image.str(), boost::json::serialize(answer)};
}

}  // namespace tolva
