#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/shared_maker.h"
#include "device/device_type.h"
#include "modules/fft/fft_window.h"
#include "modules/framework/basic_core_module.h"
#include "modules/framework/demod_info.h"
#include "modules/framework/module_save.h"
#include "modules/zoomfft/binary_fft.h"
#include "nodes/core_node_tree.h"
#include "tolva/qx_records.h"

namespace tolva {

// The module "zoomFFT" (type 1): one accumulator per subscribed demodulator
// of one device; publishes preview spectra while a block fills, then
// full-length spectra paced by the overlap, under the demodulator's sample
// path. Finishes after "loopcount" full spectra unless "endless" is set, and
// follows the demodulators' time constant and order, which it subscribes for
// itself.
class ZoomFFTModule : public BasicCoreModule, public SharedMaker<ZoomFFTModule> {
 public:
  ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                std::string const& sessionName);
  ~ZoomFFTModule() override;

  void requestStop() override;
  void pre() override;
  void run() override;
  double doProgress() const override { return progress_; }

 protected:
  bool doTimestamp(std::uint64_t& ts) override { return getTimeStampImpl(ts, lastTimestamp_.load()); }
  void readSpecifics(CoreNodeTree& tree) override;
  void subscribePrepare() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override;
  void unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const& info,
                         bool internal) override;
  void resetState() override;

 private:
  void onChangeDevice();
  void onChangeOverlap();
  void handleSamples(std::string const& path);
  void handleSetting(std::string const& path);
  void publish(std::string const& path, detail::BinaryFFT& accumulator);
  void serveReader();

  std::atomic<double> progress_{0.0};
  bool chunkFlag_ = true;
  std::unique_ptr<QXEvent> event_;
  double tickPeriod_ = 1.0 / 210e6;
  CoreNodeTree results_;
  CoreNodeTree readTree_;
  std::uint64_t fullSpectra_ = 0;
  std::string demodPrefix_;
  // A subscribed path whose samples came as demodulator vector records (the orchestrator front's), of which
  // no spectrum is made: the wait notice says so until a sample of it comes.
  std::string vectorSource_;
  std::map<std::string, std::shared_ptr<detail::BinaryFFT>> accumulators_;
  std::string device_;
  std::uint64_t bit_ = 15;
  std::uint64_t mode_ = 0;
  std::uint64_t loopCount_ = 1;
  bool endless_ = false;
  bool absolute_ = false;
  double overlap_ = 0.0;
  double settlingTime_ = 0.0;
  double settlingTc_ = 0.0;
  std::int32_t window_ = static_cast<std::int32_t>(FftWindowType::hann);
  std::vector<detail::DemodInfo> demods_ = std::vector<detail::DemodInfo>(8);
  std::atomic<std::uint64_t> lastTimestamp_{0};
  std::atomic<bool> dataReady_{false};
  DeviceType deviceType_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> bitParam_;
  std::shared_ptr<ModuleParamDouble> overlapParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> loopCountParam_;
  std::shared_ptr<ModuleParamInt> endlessParam_;
  std::shared_ptr<ModuleParamInt> absoluteParam_;
  std::shared_ptr<ModuleParamDouble> settlingTimeParam_;
  std::shared_ptr<ModuleParamDouble> settlingTcParam_;
  std::shared_ptr<ModuleParamInt> windowParam_;
  std::unique_ptr<ModuleSave> saver_;
};

}  // namespace tolva
