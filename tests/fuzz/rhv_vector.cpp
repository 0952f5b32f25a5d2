// Vector frames of the RHV records (waveforms, scope shots, result logger and
// demodulator data) as a node collects them: frame headers, extra-header
// versions and sizes, element types and block layout from the input, every
// frame's data as long as its element count says. Completed records decode
// their extra header and are converted as callers read them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/errors/exception.h"
#include "device/device_type.h"
#include "fuzz_input.h"
#include "nodes/statistics/node_statistics.h"
#include "nodes/vector/rhv_vector_data.h"
#include "nodes/vector/element_code.h"

using namespace tolva;

namespace {

struct Provider : qxcom::RhvDemodData::PropertiesProvider {
  explicit Provider(fuzz::Input& in)
      : timeBase(in.take<double>()), maxRate(in.take<double>()), freqScaling(in.take<double>()),
        centerStep(in.take<double>()) {}
  double getTimeBase() override { return timeBase; }
  double getMaxDemodRate() override { return maxRate; }
  double getFreqScaling() override { return freqScaling; }
  double getCenterFreqStep() override { return centerStep; }
  double timeBase, maxRate, freqScaling, centerStep;
};

// What a reader of a completed record does with it.
void use(RhvWaveformVectorData& record, fuzz::Input&) { record.convertForApi(); }
void use(RhvScopeVectorData& record, fuzz::Input& in) {
  static LazyDeviceType const types[] = {LazyDeviceType(DeviceType("RHVLI", "")), LazyDeviceType(DeviceType("RHVQA", ""))};
  record.convertForApi(types[in.take<std::uint8_t>() & 1]);
}
void use(RhvResultLoggerVectorData& record, fuzz::Input&) { record.extraHeader(); }
void use(RhvDemodulatorVectorData& record, fuzz::Input& in) {
  Provider provider(in);
  record.convertExtraHeader(provider);
  record.extraHeader();
  // Every sample is read (wrapping sum: the samples are any 64-bit values).
  volatile std::uint64_t sum = 0;
  for (auto const& sample : record.getXyView()) {
    sum = sum + static_cast<std::uint64_t>(sample.x) + static_cast<std::uint64_t>(sample.y);
  }
  detail::RhvDemodStatistics(in.flag()).addVectorData(record);
}

template <class Record>
void collect(fuzz::Input& in) {
  Record record;
  std::vector<std::uint8_t> storage;
  for (int frameCount = 0; frameCount < 16 && !in.empty(); ++frameCount) {
    auto const dataBytes = in.below(2048);
    storage.assign(sizeof(QXVectorData) + dataBytes, 0);
    auto& frame = *reinterpret_cast<QXVectorData*>(storage.data());
    frame.timestamp = in.take<std::uint64_t>();
    frame.blockNumber = in.take<std::uint32_t>();
    frame.totalElements = in.take<std::uint64_t>();
    frame.blockOffset = in.take<std::uint64_t>();
    frame.flags = in.take<std::uint8_t>();
    frame.elementType = in.take<std::uint8_t>();
    frame.extraHeaderInfo = in.take<std::uint32_t>();
    auto const data = in.bytes(dataBytes);
    if (!data.empty()) std::memcpy(frame.data, data.data(), data.size());
    // The decoders of both protocols count only the elements that arrived.
    auto const elementSize = elementSizeOfCode(frame.elementType);
    frame.blockElements = static_cast<std::uint32_t>(elementSize == 0 ? 0 : data.size() / elementSize);
    try {
      if (record.updateFrom(frame) && record.receivedValidData()) use(record, in);
    } catch (Exception const&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.take<std::uint8_t>() % 4) {
    case 0: collect<RhvWaveformVectorData>(in); break;
    case 1: collect<RhvScopeVectorData>(in); break;
    case 2: collect<RhvResultLoggerVectorData>(in); break;
    default: collect<RhvDemodulatorVectorData>(in); break;
  }
  return 0;
}
