#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/demod_signal.h"
#include "sim/device_profiles.h"
#include "sim/impedance_model.h"
#include "sim/node_store.h"
#include "sim/response_model.h"

namespace tolva::sim {

class BufferPool;

// The tick clocks of the server and its devices, and the sample streams they
// drive. A clock moves only when told: by hand in tests, from real time in
// qxsim. Each stream emits exactly the samples that fall due: a stream that
// starts (enabled and subscribed) at device time t0 stamps its k-th sample
// t0 + k·dt, dt = round(clockbase / rate) ticks.
class Instruments {
 public:
  static constexpr std::uint32_t maxBatchRecords = 4096;

  Instruments(NodeStore& store, double serverClockbase);
  ~Instruments();

  // Set-up, before the clocks move.
  void addDevice(DeviceProfile profile);

  // Device time in ticks of a root ("dev1234", "qx"); 0 for unknown roots.
  // Lock-free: the store stamps writes with it.
  std::uint64_t now(std::string_view root) const;
  double clockbase(std::string_view root) const;
  std::vector<std::string> devices() const;

  // Moves every clock (server and devices) by `ticks` of its own.
  void advance(std::uint64_t ticks);
  void advance(std::string_view root, std::uint64_t ticks);
  // Moves every clock to `seconds` after the clocks started (never back).
  void advanceToSeconds(double seconds);
  // Sets the device's clock to `ticks`, back or ahead, as a synchronisation that resets its time does: its
  // running streams start again from the new time at the next step, so that their stamps jump with it.
  void setTime(std::string_view root, std::uint64_t ticks);

  // The next `samples` samples of a stream are left out; their timestamps are
  // skipped as if they had been sent and lost.
  void addGap(std::string_view streamPath, std::uint64_t samples);

  // The stream loses `samples` samples (as by addGap) at the first clock step
  // that starts `every` samples or more after its start or its last such
  // loss. Either 0: no such loss. Throws std::invalid_argument for a path that
  // names no stream.
  void setPeriodicLoss(std::string_view streamPath, std::uint64_t every, std::uint64_t samples);

  // The stream sends only what is due `ticks` before its clock, as one whose data a server holds up on the
  // way: its samples keep their stamps and come later; 0 sends the held ones with the next step (an
  // advance of 0 ticks included). Throws std::invalid_argument for a path that names no stream.
  void holdBack(std::string_view streamPath, std::uint64_t ticks);

  // The demodulator records of a stream made from now on carry this trigger
  // index and trigger-source byte in their extra header (both 0 until set).
  void setDemodRecordTrigger(std::string_view streamPath, std::uint32_t index, std::uint8_t source);

  // What a demodulator stream ("/dev1234/demods/0/sample" or
  // "/dev1234/demods/0") carries from its next sample on (the beat until set).
  // Throws std::invalid_argument for a path that is no demodulator stream or
  // a signal checkDemodSignal refuses.
  void setDemodSignal(std::string_view streamPath, DemodSignal const& signal);
  // The seed of the signals' noise; set before the signals.
  void setSeed(std::uint64_t seed);

  // At most `records` records (or shots) of one stream per clock step; 0: no
  // bound. A stream that falls further behind skips ahead to the newest
  // `records` due, and the skipped stamps are lost as in a gap, the way a
  // server whose buffers overflow loses them. This keeps a clock that follows
  // the wall clock from generating an ever larger backlog.
  void setStepBound(std::uint64_t records);

  // Threads besides the caller's that make the demodulator samples of a
  // large step, stream by stream, before they are delivered in order. The
  // batches delivered do not depend on it; 0: the caller makes everything.
  void setWorkerThreads(unsigned threads);
  // The toy loop behind a PID's error stream ("/dev/pids/N/stream/error"):
  // each sample is 0.01·(|p − p0| + |i − i0|) plus Gaussian noise of standard
  // deviation σ·(1 + |p − p0|), with p and i the PID's nodes when the sample
  // is made. The noise is seeded per stream, so a run repeats. Until set,
  // p0 = i0 = σ = 0.
  void setPidOptimum(std::string_view errorStreamPath, double p0, double i0, double sigma);
  // The demodulators of `device` (a serial) show the resonator of the response model from the next clock step
  // on, or the default signal again with nullopt. Unknown devices are passed by.
  void setResponseModel(std::string_view device, std::optional<ResponseOptions> options);
  // The load on the impedance unit of `device` (JVIA, KX4LI: R ∥ C of 1 kΩ and 100 nF until set), from the
  // next clock step on, with the write's tick as the time the load changed. Throws std::invalid_argument for a
  // device without an impedance unit.
  void setImpedanceLoad(std::string_view device, ImpedanceLoad const& load);
  // Every scope shot from now on: `segments` segments of scopes/N/length
  // samples each (segment numbers 0 ..), each sent in `blocks` blocks of whole
  // frames over the binary protocol (both at least 1; 1 and 1 until set).
  void setScopeShape(std::uint32_t blocks, std::uint32_t segments);
  // The next scope segment loses its block `block` on the way.
  void dropScopeBlock(std::uint32_t block);

 private:
  struct Clock;
  struct Stream;
  // Runs `change` on every stream of that path under the lock; throws std::invalid_argument when none is.
  void forEachNamedStream(std::string_view streamPath, std::function<void(Stream&)> const& change);
  struct PidLoop;
  PidLoop& pidLoop(std::string const& errorStreamPath);
  class Workers;
  // Whether the stream has records due in this step: `due` of them, `dt`
  // ticks apart, after stream.last; settles the stream's state for the step
  // (started, stopped, fallen behind).
  bool startStep(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to, std::uint64_t& dt,
                 std::int64_t& scopeLength, std::uint64_t& due);
  void advanceClock(Clock& clock, std::uint64_t ticks);
  void runStream(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to);
  void planDemod(Clock& clock, Stream& stream, std::uint64_t from, std::uint64_t to);
  // The model's part of a demodulator step (the response model, or the impedance unit's voltage or current):
  // the stream's filter follows `input` up to the step's start.
  void followResponse(Stream& stream, ResponseInput const& input, double noise, std::uint64_t seed,
                      std::uint64_t from);
  void deliverDemod(Stream& stream);

  NodeStore& store_;
  std::uint64_t stepBound_ = 0;
  std::uint64_t seed_ = 1;
  std::uint32_t scopeBlocks_ = 1;
  std::uint32_t scopeSegments_ = 1;
  std::int64_t scopeDroppedBlock_ = -1;
  unsigned workerThreads_ = 0;
  std::unique_ptr<Workers> workers_;
  std::shared_ptr<BufferPool> recordPool_;
  std::recursive_mutex mutex_;
  std::map<std::string, std::unique_ptr<Clock>, std::less<>> clocks_;
  std::map<std::string, std::unique_ptr<PidLoop>, std::less<>> pidLoops_;
};

}  // namespace tolva::sim
