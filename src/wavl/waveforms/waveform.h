#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>

#include "wavl/common/device_constants.h"
#include "wavl/common/value.h"
#include "wavl/waveforms/signal.h"

namespace tolva {

// One waveform of a compilation: its name, origin, placement and samples.
struct Waveform {
  // The file a waveform was read from, shared by every copy of the waveform.
  struct File {
    enum Type : std::int32_t { csv = 0, raw = 1, gen = 2 };

    explicit File(std::string fileName) : name(std::move(fileName)) {}
    bool operator==(File const&) const = default;

    std::string name;
    std::int32_t layout = 0;
    std::int32_t columnLayout = 1;
    std::int32_t integerValues = 1;
    std::vector<std::uint32_t> hash;
  };

  Waveform(std::string waveformName, File::Type waveformType, DeviceConstants const& constants);
  Waveform(Waveform const&) = default;
  Waveform& operator=(Waveform const&) = default;
  virtual ~Waveform() = default;

  boost::json::value toJson() const;
  // Every key is required; the JSON library's errors pass through, an unknown
  // type text throws std::out_of_range.
  static Waveform fromJson(boost::json::value const& json, DeviceConstants const& constants);
  // Device constants are not compared.
  bool operator==(Waveform const& other) const;
  // Bytes of the samples padded to the device's length rules.
  std::uint64_t getBytesPerDevice() const;
  // The same in the 32 bits of device sizes; a size beyond them gives
  // 0xFFFFFFFF, never a smaller one (the placement refuses such waveforms).
  std::uint32_t getSizePerDevice() const;

  std::string name;
  File::Type type;
  std::string functionArgs;
  std::shared_ptr<File> file;
  bool load = false;
  std::uint32_t globalAddress = 0;
  std::string genFunc;
  std::int32_t playConfig = 0;
  std::int32_t waveIndex = -1;
  std::int32_t minLengthSamples;
  std::uint32_t allocationSize = 0;
  DeviceConstants deviceConstants;
  Signal signal;
};

// "csv", "raw", "gen"; anything else throws std::out_of_range.
std::string typeToStr(Waveform::File::Type type);
Waveform::File::Type typeFromStr(std::string const& text);

// A waveform as the evaluation of a program sees it.
struct WaveformFront : Waveform {
  WaveformFront(std::string waveformName, File::Type waveformType, DeviceConstants const& constants)
      : Waveform(std::move(waveformName), waveformType, constants) {}
  // A copy under a new name, for a variable that changes a shared waveform.
  WaveformFront(std::shared_ptr<WaveformFront> const& source, std::string newName);

  // "Name: <name> (<TYPE>) <length> samples & <channels> channels"
  std::string toString() const;

  std::int32_t useCount = 1;
  bool modified = false;
  bool duplicateName = false;
  std::vector<Value> functionArgValues;
};

// A waveform as memory placement and the image see it.
struct WaveformIR : Waveform {
  WaveformIR(std::string waveformName, File::Type waveformType, DeviceConstants const& constants)
      : Waveform(std::move(waveformName), waveformType, constants), alignment(constants.allocationGranule) {}
  // A copy of the source's waveform part. A file the source was read from is
  // read again: its reader settings and hash are reset, for every holder.
  explicit WaveformIR(Waveform const& source);
  // A record of the IR table, kept as it is (used when a table is rebuilt).
  static std::shared_ptr<WaveformIR> adopt(Waveform const& source);

  // The waveform's entry in the image's waveform index; every value is text.
  boost::property_tree::ptree toJsonElement(SampleFormat format) const;

  bool prefetched = false;
  bool fixed = false;
  bool cacheResident = false;
  std::uint32_t alignment;
};

// "__<base>_<line>_<number>"
std::string getUniqueName(std::string const& base, int line, int number);

namespace detail {

// The waveforms of one table in creation order, with an index by name that
// keeps the first waveform registered under a name.
template <class T>
class WavetableManager {
 public:
  void insertWaveform(std::shared_ptr<T> const& waveform) {
    index_.emplace(waveform->name, waveforms_.size());
    waveforms_.push_back(waveform);
  }

  std::shared_ptr<T> find(std::string const& name) const {
    auto const found = index_.find(name);
    return found == index_.end() ? nullptr : waveforms_[found->second];
  }
  bool contains(std::string const& name) const { return index_.contains(name); }

  // Moves the index entry of a registered waveform to a new name.
  void rename(std::shared_ptr<T> const& waveform, std::string const& newName) {
    auto const found = index_.find(waveform->name);
    if (found == index_.end()) return;
    std::size_t const position = found->second;
    index_.erase(found);
    waveform->name = newName;
    index_[newName] = position;
  }

  std::string uniqueName(std::string const& base) { return getUniqueName(base, lineNr, waveIndex++); }

  std::vector<std::shared_ptr<T>> const& waveforms() const { return waveforms_; }

  std::int32_t lineNr = 0;
  std::int32_t waveIndex = 0;

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::shared_ptr<T>> waveforms_;
};

}  // namespace detail
}  // namespace tolva
