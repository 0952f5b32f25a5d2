#pragma once

#include <cstdint>
#include <span>

#include "device/device_type_lookup.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_extra_headers.h"

namespace tolva {

// Each conversion below is applied once per record: a converted record holds
// doubles or complex doubles, which converting again would take for raw data.

// Waveform vectors: interleaved (real, imaginary) device integers.
class RhvWaveformVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  // Complex doubles from the received integers; nothing after a failed transfer.
  void convertForApi();
};

class RhvScopeVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  RhvScopeVectorExtraHeader const& extraHeader() const { return extraHeader_; }
  bool extraHeaderRead() const { return extraHeaderRead_; }

  // Physical doubles (real samples, or the real parts of an RHVLI baseband
  // stream) or complex doubles; nothing after a failed transfer.
  void convertForApi(LazyDeviceType const& deviceType);

 private:
  RhvScopeVectorExtraHeader extraHeader_;
  bool extraHeaderRead_ = false;
};

class RhvResultLoggerVectorData : public CoreVectorData {
 public:
  using CoreVectorData::CoreVectorData;

  void readExtraHeader() override;
  qxcom::RhvResultLoggerData::Header const& extraHeader() const { return extraHeader_; }
  bool extraHeaderRead() const { return extraHeaderRead_; }

 private:
  qxcom::RhvResultLoggerData::Header extraHeader_;
  bool extraHeaderRead_ = false;
};

// Demodulator vectors: pairs of signed 64-bit integers (x, y), left as they
// arrive; readers apply the header's scaling themselves.
class RhvDemodulatorVectorData : public CoreVectorData, private qxcom::RhvDemodData {
 public:
  // One sample as the device sends it.
  struct XySample {
    std::int64_t x;
    std::int64_t y;
  };

  using CoreVectorData::CoreVectorData;

  // Keeps the device's header; it is readable after convertExtraHeader.
  void readExtraHeader() override;
  void convertExtraHeader(qxcom::RhvDemodData::PropertiesProvider& provider);
  // Throws QXInternalException between readExtraHeader and convertExtraHeader.
  qxcom::RhvDemodData::Header const& extraHeader() const { return access(extraHeader_); }

  std::span<XySample const> getXyView() const;

 private:
  qxcom::RhvDemodData::ExtraHeader extraHeader_;
};

}  // namespace tolva
