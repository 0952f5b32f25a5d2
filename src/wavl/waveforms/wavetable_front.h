#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utils/cancel_callback.h"
#include "wavl/waveforms/waveform.h"

namespace tolva {

class WavetableException : public std::exception {
 public:
  explicit WavetableException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "Wavetable Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// The wave indices a program assigns, below the device's limit.
class WaveIndexTracker {
 public:
  explicit WaveIndexTracker(std::int32_t indexLimit) : limit(indexLimit) {}
  template <class T>
  WaveIndexTracker(std::int32_t indexLimit, detail::WavetableManager<T> const& manager) : limit(indexLimit) {
    for (auto const& w : manager.waveforms()) {
      if (w->waveIndex != -1) used.insert(w->waveIndex);
    }
  }

  std::int32_t assign(std::int32_t index);
  std::int32_t assignAuto(std::int32_t index);
  std::int32_t getNextAutoIndex();
  bool hasGaps() const;
  std::set<std::int32_t> const& usedWaveIndices() const { return used; }

  std::int32_t limit;
  std::set<std::int32_t> used;
  std::int32_t cursor = 0;
};

// Fills a file-backed waveform with the samples of its file; failures are
// reported as exceptions whose text becomes the table's error.
class WaveformFileReader {
 public:
  virtual ~WaveformFileReader() = default;
  virtual void csvFileToWaveform(WaveformFront& waveform, AwgDeviceType type) = 0;
};

// Every waveform a program mentions during evaluation: generated ones, those
// read from files, and the empty ones bound to wave variables.
// The reader a compilation's waveform tables use: CSV files through a parse
// cache of that size in that folder (a size of 0: no cache).
std::shared_ptr<WaveformFileReader> makeCsvReader(std::uint64_t cacheSize, std::filesystem::path const& cacheDir);

class WavetableFront {
 public:
  using WarningCallback = std::function<void(std::string const&, int)>;

  WavetableFront(DeviceConstants const& constants, std::uint32_t baseAddress,
                 std::shared_ptr<WaveformFileReader> reader = nullptr);
  // The table of a compilation: waveform files are read as CSV files through
  // a parse cache of at most `cacheSize` bytes in `cacheDir`; a size of 0
  // reads every file afresh and leaves no trace on disk.
  WavetableFront(DeviceConstants const& constants, std::uint32_t baseAddress, std::uint64_t cacheSize,
                 std::filesystem::path const& cacheDir);

  std::shared_ptr<WaveformFront> newEmptyWaveform(std::string const& name);
  std::shared_ptr<WaveformFront> newWaveformFromFile(std::string const& name, std::string const& fileName,
                                                     Waveform::File::Type type);
  std::shared_ptr<WaveformFront> newWaveformFromFile(std::string const& name, Signal const& signal,
                                                     std::string const& fileName, Waveform::File::Type type);
  std::shared_ptr<WaveformFront> newWaveform(Signal signal, std::string const& funName,
                                             std::vector<Value> const& args);
  std::shared_ptr<WaveformFront> newWaveform(std::string const& name, Signal signal,
                                             std::string const& funName, std::vector<Value> const& args);
  std::shared_ptr<WaveformFront> copyWaveform(std::shared_ptr<WaveformFront> const& waveform);
  void loadWaveform(std::shared_ptr<WaveformFront> const& waveform);

  bool waveformExists(std::string const& name) const { return manager_.contains(name); }
  std::shared_ptr<WaveformFront> getWaveformByName(std::optional<std::string> const& name) const;
  // The earlier, unmodified result of the same generator call, or null.
  std::shared_ptr<WaveformFront> getWaveformByFunDescr(std::string const& funName,
                                                       std::vector<Value> const& args) const;
  void checkWaveformInitialized(std::string const& name) const;
  std::uint32_t getWaveformSampleLength(std::string const& name) const;
  // Whether the DIO-table waveforms still fit the waveform cache.
  bool updateDioTableUsage(std::uint64_t entry, std::uint64_t bytes);
  void assignWaveIndex(std::shared_ptr<WaveformFront> const& waveform, std::int32_t index);
  void updateWave(std::shared_ptr<WaveformFront> const& waveform, std::string const& newName);
  void setLineNr(std::int32_t line) { manager_.lineNr = line; }
  void setWarningCallback(WarningCallback const& callback) { warningCallback_ = callback; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }
  static void dummyWarning(std::string const& message, int line);
  std::uint64_t getMemorySize() const;

  // The sample values one compilation may compute or fill in, over all its
  // waveforms: 2^24, each a double and a marker byte held in this table and
  // again in the placed table, then as device words in the image. That keeps a
  // compilation far below 2 GiB of memory, where a program of a few bytes
  // (a long waveform, a waveform joined to itself in a loop) would otherwise
  // ask for gigabytes before any check of device memory could refuse it.
  static constexpr std::uint64_t maxComputedSamples = std::uint64_t{1} << 24;
  // Counts `samples` more sample values against that bound before they are
  // allocated, and throws a WavetableException naming `what` and both numbers
  // when they do not fit (counting nothing then).
  void claimSamples(std::uint64_t samples, std::string const& what);
  std::uint64_t claimedSamples() const { return claimedSamples_; }
  std::string toString() const;

  auto begin() const { return manager_.waveforms().begin(); }
  auto end() const { return manager_.waveforms().end(); }
  detail::WavetableManager<WaveformFront> const& manager() const { return manager_; }

 private:
  std::shared_ptr<WaveformFront> fromFile(std::string const& name, std::string const& fileName,
                                          Waveform::File::Type type);
  void registerWaveform(std::shared_ptr<WaveformFront> const& waveform);

  DeviceConstants const constants_;
  std::uint32_t baseAddress_;
  std::shared_ptr<WaveformFileReader> reader_;
  std::map<std::uint64_t, std::uint64_t> dioTableUsage_;
  WarningCallback warningCallback_ = &WavetableFront::dummyWarning;
  std::weak_ptr<CancelCallback> cancelCallback_;
  detail::WavetableManager<WaveformFront> manager_;
  WaveIndexTracker tracker_;
  // Generated waveforms by a key of their generator call, in creation order,
  // so that finding an earlier equal call does not scan the whole table.
  std::unordered_map<std::string, std::vector<std::size_t>> reuseIndex_;
  std::uint64_t claimedSamples_ = 0;
};

}  // namespace tolva
