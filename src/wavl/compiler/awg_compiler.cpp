#include "wavl/compiler/awg_compiler.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <zlib.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/format_time.h"
#include "base/utils/version/cal_ver.h"
#include "base/utils/version/meridan_version.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/sample_words.h"
#include "wavl/compiler/awg_compiler_impl.h"
#include "wavl/elf/elf_writer.h"
#include "wavl/waveforms/wavetable_front.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {

namespace {

[[noreturn]] void fail(std::string text) { BOOST_THROW_EXCEPTION(QXAWGCompilerException(std::move(text))); }

// The zlib stream (RFC 1950) of `text` at the highest compression level.
std::string compressSourceString(std::string const& text, std::string const& fileName) {
  z_stream stream{};
  if (deflateInit(&stream, 9) != Z_OK) fail(ErrorMessages::format(ErrorMessageT::CompressSectionsFailed, fileName));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  std::string out;
  std::vector<char> buffer(32768);
  int code = Z_OK;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    code = deflate(&stream, Z_FINISH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
  } while (code == Z_OK);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) fail(ErrorMessages::format(ErrorMessageT::CompressSectionsFailed, fileName));
  return out;
}

std::string writeJson(boost::property_tree::ptree const& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  return out.str();
}

void addText(ElfWriter& writer, std::string const& text, std::string const& name) {
  writer.addData(text.data(), text.size(), name);
}

template <class T>
void addWords(ElfWriter& writer, std::vector<T> const& words, std::string const& name) {
  writer.addData(words.data(), words.size() * sizeof(T), name);
}

bool mappedPlacement(AwgDeviceType type) { return type != AwgDeviceTypeAlvek && type != AwgDeviceTypeDorvel; }

}  // namespace

// ---------------------------------------------------------------------------
// Facade

AWGCompiler::AWGCompiler(AWGCompilerConfig const& config) : impl_(std::make_unique<AWGCompilerImpl>(config)) {}
AWGCompiler::~AWGCompiler() = default;
void AWGCompiler::compileFile(std::string const& path) { impl_->compileFile(path); }
void AWGCompiler::compileString(std::string const& source) { impl_->compileString(source); }
void AWGCompiler::writeToStream(std::ostream& stream, std::string const& fileName) {
  impl_->writeToStream(stream, fileName);
}
void AWGCompiler::writeToFile(std::string const& path) { impl_->writeToFile(path); }
void AWGCompiler::addWaveforms(std::vector<std::string> const& paths) { impl_->addWaveforms(paths); }
void AWGCompiler::writeAssemblerToFile(std::string const& fileName) { impl_->writeAssemblerToFile(fileName); }
void AWGCompiler::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  impl_->setCancelCallback(std::move(callback));
}
void AWGCompiler::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  impl_->setProgressCallback(std::move(callback));
}
std::string AWGCompiler::getCompileReport() const { return impl_->getCompileReport(); }
std::vector<std::uint32_t> const& AWGCompiler::getOpcode() const { return impl_->getOpcode(); }

// ---------------------------------------------------------------------------
// Implementation

AWGCompilerImpl::AWGCompilerImpl(AWGCompilerConfig const& config)
    : config(config),
      deviceConstants(getDeviceConstants(config.deviceType)),
      wavetableFront(std::make_shared<WavetableFront>(deviceConstants, config.wavetableBaseAddress,
                                                      static_cast<std::uint64_t>(std::max(config.parseCacheSize, 0)),
                                                      config.parseCacheDirectory)),
      compiler(std::make_unique<Compiler>(config, deviceConstants, wavetableFront)),
      assembler(deviceConstants) {}

void AWGCompilerImpl::compileFile(std::string const& path) {
  std::error_code code;
  auto const status = std::filesystem::status(path, code);
  // Anything but a readable regular file counts as missing.
  if (code || !std::filesystem::is_regular_file(status))
    fail(ErrorMessages::format(ErrorMessageT::InputFileMissing, path));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf()) || in.bad()) {
    // An empty file reads as no characters at all, which is not a failure.
    if (!in.eof() && text.str().empty() && std::filesystem::file_size(path, code) != 0) {
      fail(ErrorMessages::format(ErrorMessageT::InputFileMissing, path));
    }
  }
  sourceFileName = path;
  compileString(text.str());
}

void AWGCompilerImpl::compileString(std::string const& source) {
  std::string const model = AWGCompilerConfig::getAwgDeviceTypeString(config.deviceType);
  if (config.fifoPlay && !deviceConstants.fifoPlayMode)
    fail(ErrorMessages::format(ErrorMessageT::FifoNotSupported, model));
  if (!config.fifoPlay && deviceConstants.fifoPlayMode) fail(ErrorMessages::format(ErrorMessageT::FifoRequired, model));
  sourceText = source;
  messages.clear();
  listing.clear();
  wavetable.reset();
  // Each compilation starts from a fresh core and front table, so that
  // nothing of an earlier program (waveforms, messages, lines) is carried over.
  if (compiledOnce) {
    wavetableFront = std::make_shared<WavetableFront>(
        deviceConstants, config.wavetableBaseAddress, static_cast<std::uint64_t>(std::max(config.parseCacheSize, 0)),
        config.parseCacheDirectory);
    compiler = std::make_unique<Compiler>(config, deviceConstants, wavetableFront);
    for (auto const& file : registeredFiles) registerFile(file);
    wavetableFront->setCancelCallback(cancelCallback);
    compiler->setCancelCallback(cancelCallback);
    compiler->setProgressCallback(progressCallback);
  }
  compiledOnce = true;
  Compiler::Program program;
  try {
    program = compiler->compile(source);
  } catch (CompilerException const& e) {
    auto const held = compiler->getCompileMessages();
    messages.insert(messages.end(), held.begin(), held.end());
    fail(e.what());
  }
  wavetable = program.second;

  bool labelPending = false;
  for (auto const& entry : program.first) {
    if (entry.command == Assembler::none) continue;
    if (entry.command == Assembler::label) {
      std::string text = entry.str(true);
      if (text.size() < 8) text.resize(8, ' ');
      listing += text;
      labelPending = true;
      continue;
    }
    if (!labelPending) listing.append(8, ' ');
    labelPending = false;
    listing += entry.str(true);
    listing += '\n';
  }
  auto const held = compiler->getCompileMessages();
  messages.insert(messages.end(), held.begin(), held.end());

  assembler.assembleAsmList(program.first);
  auto const& words = assembler.getOpcode();
  if (config.debugFlags & AWGCompilerConfig::debugMachineCode) {
    std::cout << "Generated machine code:\n" << std::string(47, '-') << "\n";
    assembler.printOpcode(0);
  }
  if (words.size() > deviceConstants.spareWord4) {
    messages.push_back(
        {CompilerMessage::error, 0,
         ErrorMessages::format(ErrorMessageT::ProgramTooLarge, words.size(), deviceConstants.spareWord4)});
    fail("Compiler error while generating assembly");
  }
  std::uint64_t count = 0;
  for (auto const& wave : *wavetable) {
    if (wave->load && wave->signal.length != 0) ++count;
  }
  if (count > deviceConstants.waveIndexLimit) {
    messages.push_back(
        {CompilerMessage::error, 0,
         ErrorMessages::format(ErrorMessageT::WavetableTooLarge, count, deviceConstants.waveIndexLimit)});
    fail("Compiler error while generating assembly");
  }
  if (auto progress = progressCallback.lock()) progress->setProgress(1.0);
}

std::string AWGCompilerImpl::getCompileReport() const {
  std::string report;
  for (auto const& message : messages) report += message.str(false) + "\n";
  return report + assembler.getReport();
}

void AWGCompilerImpl::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  cancelCallback = callback;
  compiler->setCancelCallback(callback);
  wavetableFront->setCancelCallback(std::move(callback));
}

void AWGCompilerImpl::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  progressCallback = callback;
  compiler->setProgressCallback(std::move(callback));
}

std::string AWGCompilerImpl::getJsonArguments(std::string const& fileName) const {
  boost::property_tree::ptree tree;
  tree.put("destination", fileName);
  if (!sourceFileName.empty()) tree.put("source", sourceFileName);
  boost::property_tree::ptree waves;
  for (auto const& file : waveformFiles) {
    boost::property_tree::ptree item;
    item.put_value(file);
    waves.push_back({"", item});
  }
  tree.add_child("waves", waves);
  return writeJson(tree);
}

std::string AWGCompilerImpl::getJsonVersion() const {
  boost::property_tree::ptree tree;
  tree.put("compiler", std::to_string(asBinary(getMeridanVersion())));
  char const* target = "alvek";
  if (config.deviceType == AwgDeviceTypeBrenik) target = "brenik";
  if (config.deviceType == AwgDeviceTypeCeldraQa || config.deviceType == AwgDeviceTypeCeldraSg ||
      config.deviceType == AwgDeviceTypeCeldraQcSg) {
    target = "celdra";
  }
  tree.put("target", target);
  tree.put("bitstream", std::to_string(deviceConstants.bitstreamVersion));
  auto const& functions = compiler->getCustomFunctions();
  if (functions.getExternalTriggerKind() == 1) tree.put("external_triggering", "dio");
  if (functions.getExternalTriggerKind() == 2) tree.put("external_triggering", "xbus");
  if (!functions.getRequiredOptions().empty()) {
    boost::property_tree::ptree options;
    for (auto const& option : functions.getRequiredOptions()) {
      boost::property_tree::ptree item;
      item.put_value(option);
      options.push_back({"", item});
    }
    tree.add_child("required_options", options);
  }
  return writeJson(tree);
}

std::vector<std::uint32_t> AWGCompilerImpl::getBinVersion() const {
  auto tag = [](char const (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3])) << 24;
  };
  std::uint32_t generation = tag("alvk");
  if (config.deviceType == AwgDeviceTypeBrenik) generation = tag("brnk");
  if (config.deviceType == AwgDeviceTypeCeldraQa || config.deviceType == AwgDeviceTypeCeldraSg ||
      config.deviceType == AwgDeviceTypeCeldraQcSg) {
    generation = tag("cldr");
  }
  return {asBinary(getMeridanVersion()), generation, deviceConstants.bitstreamVersion, 0};
}

void AWGCompilerImpl::writeToStream(std::ostream& stream, std::string const& fileName) {
  if (compiler->hadSyntaxError()) return;
  auto const& words = assembler.getOpcode();
  if (words.empty() || !wavetable) fail(errMsg[ErrorMessageT::NothingToWrite]);
  ElfWriter writer(2);
  writer.setMemoryOffset(config.wavetableBaseAddress);

  if (mappedPlacement(config.deviceType)) {
    wavetable->forEachUsedWaveform([&](std::shared_ptr<WaveformIR> const& wave) {
      writer.addWaveform(wave, config.sampleFormat, true, 0);
    }, WaveOrder::waveIndex);
  } else {
    std::uint32_t running = wavetable->getFirstWaveformOffset();
    wavetable->forEachUsedWaveform([&](std::shared_ptr<WaveformIR> const& wave) {
      if (!wave->load || wave->signal.length == 0) return;
      std::uint32_t const padding = (wave->globalAddress - running) & (0u - wave->alignment);
      auto raw = writer.addWaveform(wave, config.sampleFormat, false, padding);
      running = wave->globalAddress + static_cast<std::uint32_t>(raw->size());
    }, WaveOrder::address);
  }
  writer.addCode(words);

  std::string const baseName = std::filesystem::path(fileName).filename().string();
  addText(writer, baseName, ".filename");
  addText(writer, config.compressSource ? compressSourceString(sourceText, fileName) : sourceText, ".c");
  addText(writer, config.compressSource ? compressSourceString(listing, fileName) : listing, ".asm");
  std::vector<std::uint32_t> lines;
  for (int value : compiler->getLineMap(0)) lines.push_back(static_cast<std::uint32_t>(value));
  addWords(writer, lines, ".linenr");
  if (mappedPlacement(config.deviceType)) {
    boost::json::object object;
    boost::json::array nodes;
    auto const& modes = compiler->getNodeToModeMap();
    for (auto const& item : compiler->getNodeAccessList()) {
      auto json = item.toJson();
      boost::json::array names;
      static char const* const modeNames[] = {"soft", "direct", "custom"};
      if (auto found = modes.find(item); found != modes.end()) {
        for (auto mode : found->second) names.emplace_back(modeNames[static_cast<int>(mode)]);
      }
      json["modes"] = std::move(names);
      nodes.emplace_back(std::move(json));
    }
    object["nodes"] = std::move(nodes);
    addText(writer, boost::json::serialize(object), ".nodes_json");
  } else {
    std::vector<std::uint32_t> records;
    for (auto const& item : compiler->getNodeAccessList()) {
      auto const& direct = dynamic_cast<DirectAddrNodeMapData const&>(*item.data);
      records.push_back(direct.address);
      records.push_back(item.size());
    }
    addWords(writer, records, ".nodes");
  }
  auto const channels = compiler->getChannelInfo();
  addWords(writer, std::vector<std::uint32_t>{static_cast<std::uint32_t>(channels[0]),
                                              static_cast<std::uint32_t>(channels[1])}, ".channels");
  if (!std::isnan(config.sampleRate) && compiler->usedDeviceSampleRate()) {
    float const rate = static_cast<float>(config.sampleRate);
    writer.addData(&rate, sizeof rate, ".required_sample_rate");
  }
  addText(writer, wavetable->getJsonIndex(config.sampleFormat), ".waveforms");
  addText(writer, getJsonArguments(fileName), ".arguments");
  addText(writer, getJsonVersion(), ".version_json");
  addWords(writer, getBinVersion(), ".version_bin");
  if (!stream || !writer.writeFile(stream) || !stream)
    fail(ErrorMessages::format(ErrorMessageT::CannotWriteFile, fileName));
}

void AWGCompilerImpl::writeToFile(std::string const& fileName) {
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  writeToStream(file, fileName);
}

}  // namespace tolva

namespace tolva {

// ---------------------------------------------------------------------------
// Waveform files

namespace {

namespace fs = std::filesystem;

void warnOnConsole(ErrorMessageT message, std::string const& entry) {
  std::cerr << "Warning: " << ErrorMessages::format(message, entry) << "\n";
}

// The name before the last dot and the extension from it; a name whose only
// dot is its first character has an empty stem.
std::pair<std::string, std::string> splitName(fs::path const& path) {
  std::string const name = path.filename().string();
  auto const dot = name.rfind('.');
  if (dot == std::string::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// 16-bit little-endian words: a 14-bit sample above two marker bits.
Signal readBinaryWaveform(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::WaveformDoesNotExist, path)));
  std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t const count = bytes.size() / 2;  // an odd last byte holds no sample
  std::vector<double> values(count);
  std::vector<std::uint8_t> markers(count);
  std::uint8_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto const word = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                 static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    values[i] = util::wave::awg2double(word);
    markers[i] = util::wave::awg2marker(word);
    used = static_cast<std::uint8_t>(used | markers[i]);
  }
  return Signal(values, markers, MarkerBitsPerChannel{used});
}

}  // namespace

void AWGCompilerImpl::registerFile(WaveformFile const& file) {
  if (file.samples) {
    wavetableFront->newWaveformFromFile(file.name, *file.samples, file.path, file.type);
  } else {
    wavetableFront->newWaveformFromFile(file.name, file.path, file.type);
  }
}

void AWGCompilerImpl::addWaveforms(std::vector<std::string> const& paths) {
  waveformFiles.insert(waveformFiles.end(), paths.begin(), paths.end());
  std::error_code ignored;
  bool const cacheExists = !config.parseCacheDirectory.empty() && fs::is_directory(config.parseCacheDirectory, ignored);
  std::vector<fs::path> candidates;
  for (auto const& entry : paths) {
    try {
      fs::path const path(entry);
      if (fs::is_directory(path)) {
        for (auto const& item : fs::recursive_directory_iterator(path)) {
          // The parse cache keeps its own files beside the waveforms.
          std::error_code differs;
          if (cacheExists && fs::equivalent(item.path().parent_path(), config.parseCacheDirectory, differs)) continue;
          if (item.is_regular_file()) candidates.push_back(item.path());
        }
      } else if (fs::exists(path)) {
        candidates.push_back(path);
      } else {
        warnOnConsole(ErrorMessageT::WaveformDoesNotExist, entry);
      }
    } catch (fs::filesystem_error const&) {
      warnOnConsole(ErrorMessageT::NoSuchFile, entry);
    }
  }
  auto const cancel = cancelCallback.lock();
  for (auto const& path : candidates) {
    if (cancel && cancel->cancel()) return;
    auto const [name, extension] = splitName(path);
    WaveformFile file{name, path.string(), Waveform::File::csv, std::nullopt};
    if (extension == ".csv" || extension == ".txt") {
      // Read when the program uses it.
    } else if (extension == ".bin" || extension == ".wave") {
      file.type = Waveform::File::raw;
      file.samples = readBinaryWaveform(file.path);
    } else if (extension == ".bin16" || extension == ".wave16") {
      TOLVA_LOG(warning) << "Attempting to load waveform file in TQAWG sample format. Not yet implemented!";
      continue;
    } else {
      continue;
    }
    registerFile(file);
    registeredFiles.push_back(std::move(file));
  }
}

// ---------------------------------------------------------------------------
// Listing file

std::string AWGCompilerImpl::getAssemblerHeader(std::string const& fileName) const {
  std::string const stars = "//" + std::string(78, '*') + "\n";
  std::string header = stars;
  header += "// " + fileName + "\n";
  header += "//" + std::string(78, '-') + "\n";
  header += "//\n// This file was generated automatically, do not edit!\n//\n";
  if (!sourceFileName.empty()) header += "// Source file : " + sourceFileName + "\n";
  header += std::string("// Compiler    : qxAWG Compiler Version ") + MeridanVersion::versionString + "\n";
  header += "// Created     : " + formatTime(boost::posix_time::second_clock::local_time(), false) + "\n";
  header += "//\n" + stars + "\n\n";
  return header;
}

void AWGCompilerImpl::writeAssemblerToFile(std::string const& fileName) {
  if (compiler->hadSyntaxError()) return;
  if (listing.empty()) fail(errMsg[ErrorMessageT::NothingToWrite]);
  std::string const text = getAssemblerHeader(fileName) + listing + "\n";
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out || !(out << text) || !out.flush()) fail(ErrorMessages::format(ErrorMessageT::CannotWriteFile, fileName));
}

}  // namespace tolva
