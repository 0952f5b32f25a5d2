#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/utils/cancel_callback.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

enum class WaveOrder : std::int32_t { list = 0, waveIndex = 1, address = 2 };

// The waveforms of a compilation after evaluation: the used ones get wave
// indices (holes filled with fillers), padded lengths, sizes and their place
// in the instrument's waveform memory, and are described in the image's
// waveform index.
class WavetableIR {
 public:
  WavetableIR(WavetableFront const& front, DeviceConstants const& constants, std::uint32_t baseAddress,
              std::shared_ptr<WaveformFileReader> reader = nullptr, std::weak_ptr<CancelCallback> cancel = {});

  // Waveform files read through a parse cache, as the front-end table does.
  WavetableIR(WavetableFront const& front, DeviceConstants const& constants, std::uint32_t baseAddress,
              std::uint64_t cacheSize, std::filesystem::path const& cacheDir, std::weak_ptr<CancelCallback> cancel = {});

  // A table over an existing manager; the waveform records are shared.
  WavetableIR(detail::WavetableManager<WaveformIR> const& manager, DeviceConstants const& constants,
              std::uint32_t baseAddress, std::shared_ptr<WaveformFileReader> reader = nullptr,
              std::weak_ptr<CancelCallback> cancel = {});
  WavetableIR(detail::WavetableManager<WaveformIR> const& manager, DeviceConstants const& constants,
              std::uint32_t baseAddress, std::uint64_t cacheSize, std::filesystem::path const& cacheDir,
              std::weak_ptr<CancelCallback> cancel = {});
  static std::shared_ptr<WavetableIR> fromJson(boost::json::value const& json, DeviceConstants const& constants,
                                               std::uint32_t baseAddress,
                                               std::shared_ptr<WaveformFileReader> reader = nullptr,
                                               std::weak_ptr<CancelCallback> cancel = {});
  // The manager's waveforms; the used list, indices in use and addresses are not part of it.
  boost::json::value toJson() const;

  std::shared_ptr<WaveformIR> getWaveformByName(std::optional<std::string> const& name) const;
  std::uint32_t getNextSegmentAddress() const { return nextSegmentAddress_; }
  std::uint32_t getFirstWaveformOffset() const { return firstWaveformOffset_; }
  void setUsedWaveforms(std::vector<std::shared_ptr<WaveformIR>> used) { used_ = std::move(used); }
  std::vector<std::shared_ptr<WaveformIR>> const& usedWaveforms() const { return used_; }
  void forEachUsedWaveform(std::function<void(std::shared_ptr<WaveformIR> const&)> const& function,
                           WaveOrder order) const;

  void assignWaveIndexImplicit();
  void alignWaveformSizes();
  void assignWaveformAllocationSizes();
  void updateWaveforms(bool fifo, bool mapped);
  void allocateWaveforms(bool mapped);
  void allocateWaveformsForFifo();
  void loadWaveform(std::shared_ptr<WaveformIR> const& waveform);
  // The ".waveforms" text of the image.
  std::string getJsonIndex(SampleFormat format) const;

  std::size_t size() const { return manager_.waveforms().size(); }
  auto begin() const { return manager_.waveforms().begin(); }
  auto end() const { return manager_.waveforms().end(); }

  // Bytes a waveform takes: padded to the device's length rules, then to 64.
  std::uint32_t dataSize(WaveformIR const& waveform) const;
  std::uint32_t placedSize(WaveformIR const& waveform) const;

 private:
  bool cancelled(std::shared_ptr<CancelCallback> const& callback) const { return callback && callback->cancel(); }

  DeviceConstants const constants_;
  std::uint32_t nextSegmentAddress_;
  std::uint32_t firstWaveformOffset_;
  std::shared_ptr<WaveformFileReader> reader_;
  detail::WavetableManager<WaveformIR> manager_;
  WaveIndexTracker tracker_;
  std::vector<std::shared_ptr<WaveformIR>> used_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace tolva
