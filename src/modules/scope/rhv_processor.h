#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <boost/align/aligned_allocator.hpp>

#include "base/utils/clock.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/scope/averager.h"
#include "modules/scope/scope_settings.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/vector/rhv_extra_headers.h"
#include "nodes/vector/rhv_vector_data.h"

namespace tolva {
namespace detail {

using ShotFloats = std::vector<float, boost::alignment::aligned_allocator<float, 16>>;

// The four kinds of processed RHV shots, each its floats.
struct RealTimeScopeShot {
  ShotFloats values;
};
struct RealFftScopeShot {
  ShotFloats values;
};
struct ComplexTimeScopeShot {
  ShotFloats values;
};
struct ComplexFftScopeShot {
  ShotFloats values;
};
using ScopeShotData = std::variant<RealTimeScopeShot, RealFftScopeShot, ComplexTimeScopeShot, ComplexFftScopeShot>;

// Channels of a record of the shot's kind: 1, 1, 2, 1.
std::uint32_t numEnabledChannels(ScopeShotData const& shot);

// Processing of real (physical double) RHV scope samples, one span per segment.
class RhvRealScopeDataProcessor {
 public:
  virtual ~RhvRealScopeDataProcessor() = default;
  static std::unique_ptr<RhvRealScopeDataProcessor> make(ScopeSettings const& settings);
  ScopeShotData process(std::vector<std::span<double const>> const& segments, double dt) {
    return doProcess(segments, dt);
  }

 private:
  virtual ScopeShotData doProcess(std::vector<std::span<double const>> const& segments, double dt) = 0;
};

// The same for complex (I/Q) samples.
class ComplexScopeDataProcessor {
 public:
  virtual ~ComplexScopeDataProcessor() = default;
  static std::unique_ptr<ComplexScopeDataProcessor> make(ScopeSettings const& settings);
  ScopeShotData process(std::vector<std::span<std::complex<double> const>> const& segments, double dt) {
    return doProcess(segments, dt);
  }

 private:
  virtual ScopeShotData doProcess(std::vector<std::span<std::complex<double> const>> const& segments,
                                  double dt) = 0;
};

// The scope wave of a processed shot.
CoreScopeWave toScopeWave(ScopeShotData const& shot, RhvScopeVectorExtraHeader const& header, double timeBase);

// The number the next RHV scope record gets (shared by every scope module of the process).
std::uint32_t nextShotNumber();

// Turns the scope vectors of an RHV instrument (one record per shot, all
// segments, samples in physical units) into finished records of the target.
class RhvDataProcessor {
 public:
  RhvDataProcessor(std::shared_ptr<QxData<CoreScopeWave>> target, ScopeSettings const& settings,
                   std::shared_ptr<TimeTracker> timeTracker, std::shared_ptr<ChunkNameGenerator> names);

  // Stores one record of the vector; true. A vector of another element type,
  // or one announcing no segments, throws and stores nothing. The first record
  // whose sample interval is 0 is warned of in the log, naming the path.
  bool process(RhvScopeVectorData const& data, double timeBase);
  double progress() const { return progressValue_; }
  std::uint64_t numRecords() const { return recordCount_; }

 private:
  ScopeShotData processData(RhvScopeVectorData const& data, double dt);
  ScopeShotData processRealData(RhvScopeVectorData const& data, double dt);
  ScopeShotData processComplexData(RhvScopeVectorData const& data, double dt);
  void saveScopeWave(CoreScopeWave wave);

  struct NullProcessor {};
  std::variant<NullProcessor, std::unique_ptr<ComplexScopeDataProcessor>, std::unique_ptr<RhvRealScopeDataProcessor>>
      heldProcessor_;
  double progressValue_ = 0.0;
  std::uint64_t recordCount_ = 0;
  bool zeroIntervalTold_ = false;  // a record with sample interval 0 was warned of
  std::shared_ptr<QxData<CoreScopeWave>> target_;
  ScopeSettings const& settings_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator_;
};

}  // namespace detail
}  // namespace tolva
