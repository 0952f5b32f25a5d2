#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/cancel_callback.h"

namespace tolva {

class AWGCompilerImpl;
struct AWGCompilerConfig;

// Compiles one sequencer program for one target and writes its image. The
// configuration is kept by reference and must outlive the compiler. Every
// failure is a QXAWGCompilerException; getCompileReport explains it.
class AWGCompiler {
 public:
  explicit AWGCompiler(AWGCompilerConfig const& config);
  ~AWGCompiler();
  AWGCompiler(AWGCompiler const&) = delete;
  AWGCompiler& operator=(AWGCompiler const&) = delete;

  void compileFile(std::string const& path);
  void compileString(std::string const& source);
  // The image of the last compilation; `fileName` is the name it is known by.
  void writeToStream(std::ostream& stream, std::string const& fileName);
  void writeToFile(std::string const& path);
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  // Registers the waveform files among `paths` (files or folders, searched
  // recursively) under their names without extension; they stay known to
  // every later compilation of this compiler.
  void addWaveforms(std::vector<std::string> const& paths);
  // The listing of the last compilation below a comment header; nothing
  // after a syntax error.
  void writeAssemblerToFile(std::string const& fileName);
  // One line per message of the last compilation, then the assembler's.
  std::string getCompileReport() const;
  // The machine words of the last compilation.
  std::vector<std::uint32_t> const& getOpcode() const;

 private:
  std::unique_ptr<AWGCompilerImpl> impl_;
};

}  // namespace tolva
