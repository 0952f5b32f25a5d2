/*
 * Holds the state behind the public compiler class: the configuration, the waveform tables, the
 * compilation core and the assembler. The results of a compilation stay here as source text,
 * listing, messages and machine words, so the write and report calls depend on an earlier compile
 * call. What the waveform files registered is kept apart from the tables, because a table is
 * replaced with the next compilation.
 */
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/cancel_callback.h"
#include "wavl/backend/awg_assembler.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/error_messages.h"
#include "wavl/compiler/compiler.h"
#include "wavl/waveforms/signal.h"
#include "wavl/waveforms/waveform.h"

namespace tolva {

class WavetableFront;
class WavetableIR;
struct AWGCompilerConfig;

class AWGCompilerImpl {
 public:
  explicit AWGCompilerImpl(AWGCompilerConfig const& config);

  void compileFile(std::string const& path);
  void compileString(std::string const& source);
  void writeToStream(std::ostream& stream, std::string const& fileName);
  void writeToFile(std::string const& fileName);
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  std::string getCompileReport() const;
  // The words are not copied: the reference leads into the assembler member, so a caller that
  // outlives this object needs its own copy.
  std::vector<std::uint32_t> const& getOpcode() const { return assembler.getOpcode(); }

  void addWaveforms(std::vector<std::string> const& paths);
  void writeAssemblerToFile(std::string const& fileName);
  std::string getAssemblerHeader(std::string const& fileName) const;
  std::shared_ptr<WavetableFront> const& frontTable() const { return wavetableFront; }

  std::string getJsonArguments(std::string const& fileName) const;
  std::string getJsonVersion() const;
  std::vector<std::uint32_t> getBinVersion() const;

 private:
  AWGCompilerConfig const& config;
  DeviceConstants deviceConstants;
  std::shared_ptr<WavetableFront> wavetableFront;
  std::shared_ptr<WavetableIR> wavetable;
  // A fresh core per compilation: nothing of an earlier program is left over.
  std::unique_ptr<Compiler> compiler;
  bool compiledOnce = false;
  std::string sourceFileName;
  std::string sourceText;
  std::string listing;
  std::vector<CompilerMessage> messages;
  AWGAssembler assembler;
  std::vector<std::string> waveformFiles;
  // What the waveform files registered, so that each compilation's fresh
  // table knows them too.
  struct WaveformFile {
    std::string name;
    std::string path;
    Waveform::File::Type type;
    std::optional<Signal> samples;  // binary files only
  };
  std::vector<WaveformFile> registeredFiles;
  void registerFile(WaveformFile const& file);
  // Held weakly, so ownership stays with the caller; a callback has to be locked before use and
  // may be gone by then.
  std::weak_ptr<CancelCallback> cancelCallback;
  std::weak_ptr<ProgressCallback> progressCallback;
};

}  // namespace tolva
