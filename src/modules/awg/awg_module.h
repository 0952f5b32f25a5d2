#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/utils/cancel_callback.h"
#include "base/utils/pather.h"
#include "base/utils/shared_maker.h"
#include "modules/awg/awg_device.h"
#include "modules/awg/awg_params.h"
#include "modules/framework/basic_core_module.h"
#include "tolva/qx_records.h"

namespace tolva {

// The module "awgModule": compiles one sequencer program for every AWG core
// of an instrument or of a synchronised group of instruments, writes one ELF
// file per core below "<directory>/awg/elf", uploads the files and drives and
// mirrors the instruments' AWG enable node. Setting "compiler/sourcestring"
// (non-empty) or "compiler/start" starts a compilation, "elf/upload" an
// upload; both run on the module thread once the module was executed, and
// any parameter set or a stop interrupts them. Results arrive in the
// read-only status parameters and one accumulated status text.
class AwgModule : public BasicCoreModule, public SharedMaker<AwgModule> {
 public:
  AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
            std::string const& sessionName);
  ~AwgModule() override;

  // One pass of the module thread.
  void run() override;
  double doProgress() const override;

  // Compiles the source string or file for every listed core; failures are
  // reported in the status, not thrown.
  bool compile();
  // Uploads the ELF file of every listed core; failures are reported in the
  // status, not thrown.
  bool uploadElf();
  // The instrument's firmware revision, read from the revision node pattern.
  unsigned deviceBitstreamRevision(std::string const& revisionPattern, std::string const& serial);

  // The accumulated status text, as "compiler/statusstring" mirrors it.
  void clearCompilerStatus(std::string const& text);
  void appendCompilerStatus(std::string const& text);

  std::filesystem::path awgBasePath() const;
  std::filesystem::path elfFilePath(std::size_t core) const;

 protected:
  // The compile or upload that was asked for or under way failed with the thread: "compiler/status" and
  // "elf/status" that read idle or in progress read failed, and the status text ends with the error.
  void reportThreadFailure(std::string const& text) override;
  bool updateDevices(bool report);
  void refreshAwgEnable();
  void resetStartFlags();
  void pushCompilerStatus();
  void makeDirectories() const;
  void clearWaveformCache();

  detail::AwgParams params;

 private:
  void onChangeSourceString();
  void onChangeStart();
  void onChangeDevice();
  // Selects the device of "device", "index" and "sequencertype" and mirrors its enable node; server errors pass.
  void selectDevice();
  void onChangeDirectory();
  void onChangeElfUpload();
  void onChangeAwgEnable();
  // False when the core's file is too big for the device (reported here).
  bool uploadCore(std::size_t core, std::uint64_t maxElfSize);
  // Follows the core's progress node, first read as `first`, until it reads
  // 100 or stalls.
  void waitForUpload(std::size_t core, std::string const& progressPath, double first);
  double readUploadProgress(std::string const& progressPath);
  std::string enablePathOfCore(std::size_t core) const;

  std::unique_ptr<QXEvent> eventBuffer;
  // What the module thread does on its next pass.
  enum class Action { none, upload, compileAndUpload };
  Action action = Action::none;
  detail::AwgDeviceAccessor accessor;
  // The target that was last selected without an error.
  struct Target {
    std::string device;
    std::uint64_t index = 0;
    std::int32_t sequencerType = AwgSequencerAuto;
  } selected;
  std::int32_t sequencerType = AwgSequencerAuto;
  bool awgEnable = false;
  std::set<std::string> clearedCacheDirs;
  detail::CompilerStatus compilerStatus = detail::CompilerStatusIdle;

  std::shared_ptr<ModuleParamString> sourceFileParam;
  std::shared_ptr<ModuleParamString> sourceStringParam;
  std::shared_ptr<ModuleParamString> waveformsParam;
  std::shared_ptr<ModuleParamString> statusStringParam;
  std::shared_ptr<ModuleParamInt> compilerStatusParam;
  std::shared_ptr<ModuleParamInt> compilerStartParam;
  std::shared_ptr<ModuleParamInt> compilerUploadParam;
  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamInt> indexParam;
  std::shared_ptr<ModuleParamInt> sequencerTypeParam;
  std::shared_ptr<ModuleParamString> directoryParam;
  std::shared_ptr<ModuleParamString> elfFileParam;
  std::shared_ptr<ModuleParamInt> elfUploadParam;
  std::shared_ptr<ModuleParamInt> elfStatusParam;
  std::shared_ptr<ModuleParamInt> elfChecksumParam;
  std::shared_ptr<ModuleParamDouble> progressParam;
  std::shared_ptr<ModuleParamInt> mdsGroupParam;
  std::shared_ptr<ModuleParamInt> awgEnableParam;
};

namespace detail {
// The steady clock at the grain of the system's tick (a few milliseconds), at
// about a tenth of the cost of a full reading. The transfer callbacks below are
// asked once for every block of a vector (a thousand times for 1 MiB) and only
// compare times with limits of 100 ms and more; every time they compare comes
// from this function.
std::chrono::steady_clock::time_point coarseSteadyNow();
}  // namespace detail

// Asked by long work of the module whether to stop: a set parameter or a stop
// raises the module's interrupt flag. Logs at debug level when the work did
// not ask for more than 500 ms.
class InterruptCancelCallback : public CancelCallback {
 public:
  InterruptCancelCallback(std::atomic<bool> const* interrupt, std::chrono::steady_clock::time_point now)
      : interrupt(interrupt), lastCall(now) {}

 protected:
  // False to go on; throws QXInterruptException with `message` to stop.
  bool check(char const* name, char const* message, bool logInterrupt) const;

 private:
  std::atomic<bool> const* interrupt;
  mutable std::chrono::steady_clock::time_point lastCall;
};

// The compiler's: "Compiler interrupted.".
class CompilerCancelCallback : public InterruptCancelCallback {
 public:
  using InterruptCancelCallback::InterruptCancelCallback;
  bool cancel() const override;
};

// The transfer of one core's image: "File upload interrupted.".
class ElfUploadCancelCallback : public InterruptCancelCallback {
 public:
  using InterruptCancelCallback::InterruptCancelCallback;
  bool cancel() const override;
};

// Moves "progress" while one core's image is transferred, at most every 100 ms:
// the transfer counts for the first fifth of the core's share.
class ElfUploadProgressCallback : public ProgressCallback {
 public:
  ElfUploadProgressCallback(std::shared_ptr<ModuleParamDouble> progress, std::chrono::steady_clock::time_point now,
                            std::uint64_t coreCount, std::size_t core)
      : progress(std::move(progress)), lastUpdate(now), coreCount(coreCount), core(core) {}
  void setProgress(double value) override;

 private:
  std::shared_ptr<ModuleParamDouble> progress;
  std::chrono::steady_clock::time_point lastUpdate;
  std::uint64_t coreCount;
  std::size_t core;
};

// CRC-16 with polynomial 0x1021, start value 0xFFFF, neither reflection nor
// final XOR: the check value of "123456789" is 0x29b1.
std::uint16_t elfCrc16(std::uint8_t const* data, std::size_t size);
// The same sum by tables alone, as processors without carry-less
// multiplication compute it.
std::uint16_t elfCrc16ByTables(std::uint8_t const* data, std::size_t size);

// Placeholders "device" (the serial) and "index" (decimal).
Pather pather(std::string const& device, std::uint64_t index);
std::string getEnablePath(AwgPathPatterns const& patterns, std::string const& device, std::uint64_t index);
std::string getElfProgressPath(AwgPathPatterns const& patterns, std::string const& device, std::uint64_t index);

}  // namespace tolva
