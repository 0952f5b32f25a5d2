// Compiling: one sequencer program into one ELF file per listed AWG core.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/awg/awg_module.h"
#include "session/client_session.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/awg_compiler.h"

namespace tolva {

namespace {

// The compiler's own parse cache of waveform files, per module directory.
constexpr std::int32_t awgWaveCacheBytes = 134217728;

std::vector<std::string> waveformList(std::filesystem::path const& waveDirectory, std::string const& waveforms) {
  if (waveforms.empty()) return {waveDirectory.string()};
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, waveforms, boost::algorithm::is_any_of(";"), boost::algorithm::token_compress_on);
  std::vector<std::string> paths;
  paths.reserve(pieces.size());
  for (auto const& piece : pieces) paths.push_back((waveDirectory / piece).string());
  return paths;
}

std::int32_t awgIndexOfCore(std::uint64_t coreIndex, std::uint64_t coreCount) {
  auto const index = coreIndex / std::max<std::uint64_t>(coreCount, 1);
  if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    BOOST_THROW_EXCEPTION(QXAPIException("AWG index " + std::to_string(index) + " is out of range."));
  }
  return static_cast<std::int32_t>(index);
}

}  // namespace

bool InterruptCancelCallback::check(char const* name, char const* message, bool logInterrupt) const {
  auto const now = detail::coarseSteadyNow();
  if (now - lastCall > std::chrono::milliseconds(500)) {
    TOLVA_LOG(debug) << name << " was not called for "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(now - lastCall).count() << " ms.";
  }
  lastCall = now;
  if (!interrupt->load()) return false;
  if (logInterrupt) TOLVA_LOG(status) << "Compiler interrupted";
  BOOST_THROW_EXCEPTION(QXInterruptException(message));
}

bool CompilerCancelCallback::cancel() const {
  return check("CompilerCancelCallback", "Compiler interrupted.", true);
}

bool AwgModule::compile() {
  try {
    bool const fileMode = params.compilerStart;
    if (fileMode && params.sourceFile.empty()) {
      BOOST_THROW_EXCEPTION(QXAPIException("Sequencer file to compile missing."));
    }
    if (!fileMode && params.sourceString.empty()) {
      BOOST_THROW_EXCEPTION(QXAPIException("Sequencer string to compile empty."));
    }
    if (params.elfFile.empty()) {
      elfFileParam->set(fileMode ? std::filesystem::path(params.sourceFile).stem().string() + ".elf"
                                 : std::string("awg_default.elf"));
    }
    if (!updateDevices(true)) {
      compilerStatus = detail::CompilerStatusFailed;
      return false;
    }
    auto const base = awgBasePath();
    auto const waveforms = waveformList(base / "waves", params.waveforms);

    auto const& device = accessor.get();
    auto const& props = device.properties();
    AWGCompilerConfig config;
    config.deviceType = props.type;
    config.sampleFormat = props.sampleFormat;
    config.wavetableBaseAddress = props.waveformBaseAddress;
    config.fixedCacheOffset = props.zeroOffsetCache;
    config.fifoPlay = device.hasFifoPlay();
    config.channelGrouping = static_cast<std::int32_t>(params.awgCoreCount);
    config.compressSource = false;
    config.parseCacheSize = awgWaveCacheBytes;
    config.parseCacheDirectory = base / "waves" / ".cache";

    auto const cancel = std::make_shared<CompilerCancelCallback>(&interruptRequested, detail::coarseSteadyNow());
    for (std::size_t core = 0; core < params.awgCoreCount; ++core) {
      auto const& coreDevice = *params.coreDevices.at(core);
      config.groupDeviceIndex = static_cast<std::int32_t>(core);
      std::vector<std::string> options;
      auto const optionText = session().getString(Pather("device", coreDevice.toString()).expand("/$device$/features/options"));
      boost::algorithm::split(options, optionText, boost::algorithm::is_any_of("\n"));
      config.deviceOptions = std::move(options);
      config.awgIndex = awgIndexOfCore(params.coreIndices.at(core), params.awgCoreCount);
      config.sampleRate = coreDevice.sampleRate();

      AWGCompiler compiler(config);
      compiler.setCancelCallback(cancel);
      try {
        compiler.addWaveforms(waveforms);
      } catch (QXAWGCompilerException const&) {
        appendCompilerStatus(compiler.getCompileReport());
        compilerStatus = detail::CompilerStatusFailed;
        return false;
      }
      compilerStatus = detail::CompilerStatusIdle;
      compilerStatusParam->set(static_cast<long>(compilerStatus));
      elfStatusParam->set(static_cast<long>(detail::ElfStatusIdle));
      auto const output = elfFilePath(core);
      try {
        std::string announce;
        std::filesystem::path sourcePath;
        if (fileMode) {
          sourcePath = base / "src" / params.sourceFile;
          announce = "Compiling file " + sourcePath.string();
          if (params.awgCoreCount >= 2) {
            announce += " for core " + std::to_string(core + 1) + " of " + std::to_string(params.awgCoreCount);
          }
        } else if (params.awgCoreCount < 2) {
          announce = "Compiling source string";
        } else {
          announce = "Compiling source string for core " + std::to_string(core + 1) + " of " +
                     std::to_string(params.awgCoreCount);
        }
        appendCompilerStatus(announce);
        TOLVA_LOG(info) << announce;
        if (fileMode) {
          compiler.compileFile(sourcePath.string());
        } else {
          compiler.compileString(params.sourceString);
        }
        compiler.writeToFile(output.string());
        auto const report = compiler.getCompileReport();
        if (!report.empty()) {
          appendCompilerStatus(report);
          compilerStatus = detail::CompilerStatusWarnings;
        } else {
          appendCompilerStatus("Compilation successful");
          compilerStatus = detail::CompilerStatusSuccess;
        }
        TOLVA_LOG(info) << "Sequence successfully compiled and written to " << output.string();
      } catch (QXAWGCompilerException const& e) {
        auto const report = compiler.getCompileReport();
        appendCompilerStatus(report.empty() ? std::string(e.what()) : report);
        appendCompilerStatus("Compilation failed");
        compilerStatus = detail::CompilerStatusFailed;
        return false;
      }
    }
    return true;
  } catch (Exception const& e) {
    auto const text = e.info();
    TOLVA_LOG(error) << "AWG module: compiler failed: " << text;
    appendCompilerStatus(text);
    appendCompilerStatus("Compilation failed");
    compilerStatus = detail::CompilerStatusFailed;
    return false;
  } catch (std::exception const& e) {
    TOLVA_LOG(warning) << "AWG module: compiler failed: " << e.what();
    appendCompilerStatus(std::string("General error: ") + e.what());
    appendCompilerStatus("Compilation failed");
    compilerStatus = detail::CompilerStatusFailed;
    return false;
  }
}

}  // namespace tolva
