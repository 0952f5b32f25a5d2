#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "modules/sweeper/bandwidth_control.h"
#include "modules/sweeper/demodulator_frequencies.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

// The filter settings of every swept demodulator, in one of three modes ("bandwidthcontrol"): manual reads
// them, fixed writes one order and time constant, auto computes a time constant per demodulator and grid point
// and writes it when it changes. Each pass publishes the store's demodulator properties.
class DemodulatorsMastermind {
 public:
  using Bandwidth = BandwidthControl;

  struct Parameters {
    double bandwidth;  // Hz, noise-equivalent (fixed mode)
    int64_t order;     // 0: each demodulator keeps its own
    double omegaSuppression;  // dB
    double maxBandwidth;      // Hz
    bool bandwidthOverlap;
  };

  using Demodulators = std::set<DemodulatorKey>;

  // The strategy of one mode. A true result of a change means that the sweep must restart.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual void onChangeDemodulators() {}
    virtual void onChangeGridNode() = 0;
    virtual bool onChangeBandwidth() { return false; }
    virtual bool onChangeOrder() { return false; }
    virtual bool onChangeOmegaSuppression() { return false; }
    virtual bool onChangeBandwidthOverlap() { return false; }
    virtual bool onChangeMaxBandwidth() { return false; }
  };

  DemodulatorsMastermind(ClientSession& session, ConstSweeperParameters const& configuration,
                         SweeperParameters& parameters);
  ~DemodulatorsMastermind();
  DemodulatorsMastermind(DemodulatorsMastermind const&) = delete;
  DemodulatorsMastermind& operator=(DemodulatorsMastermind const&) = delete;

  // The narrowest noise-equivalent bandwidth that the fixed mode can give, Hz: that of the longest time constant
  // the RHV and WRN filters realise (21.47 s) at order 8, the order at which a time constant gives the narrowest
  // bandwidth. Below it (zero, negative, NaN included) the device would only use that longest time constant.
  static double narrowestFixedBandwidth();

  // Throws Exception "Unsupported bandwidth mode." for another mode, and QXAPIException naming "bandwidth" for
  // the fixed mode while the bandwidth is not one it can give (below narrowestFixedBandwidth(), or not
  // finite); the current mode stays.
  void setMode(int64_t mode);
  Bandwidth mode() const { return mode_; }
  // In the fixed mode a bandwidth it cannot give is refused as setMode says; the bandwidth in force stays.
  bool setBandwidth(double value);
  bool setOrder(int64_t value);
  bool setOmegaSupression(double value);
  bool setBandwidthOverlap(bool value);
  bool setMaxBandwidth(double value);

  void addDemodulator(DeviceSerial const& serial, DemodulatorIndex index);
  void removeDemodulator(DeviceSerial const& serial, DemodulatorIndex index);
  void clearDemodulators();

  Impl& impl() { return *impl_; }
  Demodulators const& demodulators() const { return demodulators_; }
  Parameters const& settings() const { return settings_; }

 private:
  ClientSession& session;
  ConstSweeperParameters const& configuration;
  SweeperParameters& parameters;
  Parameters settings_;
  Demodulators demodulators_;
  Bandwidth mode_ = Bandwidth::Auto;
  std::unique_ptr<Impl> impl_;
  ScopedSubscription subscription;
};

// The synthesizer centre frequency that the grid sequence sets at the current point (0 while an RF path is in
// baseband, NaN before any), for the sweep's results.
class CenterFrequencyTracker {
 public:
  CenterFrequencyTracker(ConstSweeperParameters const& configuration, SweeperParameters& parameters);

  void onChangeGridNode(uint64_t index);
  double centerFrequency() const { return centerFrequency_; }

 private:
  ConstSweeperParameters const& configuration;
  double centerFrequency_;
  ScopedSubscription subscription;
};

}  // namespace tolva::detail
