#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/threading/runnable.h"
#include "base/utils/shared_maker.h"
#include "modules/daq/meta_data_queues.h"
#include "modules/fft/fft_window.h"
#include "modules/fft/fftw_plan.h"

namespace tolva::detail {

// The transforms of one spectrum request key, kept for the worker's life so that
// plans and windows are reused from trigger to trigger.
class RawFFT {
 public:
  // Windowed, unnormalised forward transform of the first n values of x (and y
  // for complex input) into `result`; fftFactor = 1 / (window gain * n) scales it
  // to amplitudes. Phase input is unwrapped and freed of the straight line
  // through its end points first.
  void doFFT(std::uint64_t n, std::vector<double> const& x, std::vector<double> const& y, bool complex, bool phase,
             FftWindowType window, std::vector<std::complex<double>>& result, double& fftFactor, double& nenbw);

 private:
  ComplexToComplexDoubleFft complexFft_;
  RealToComplexDoubleInPlaceFft realFft_;
  FftWindowCache windows_;
  // The weights of the rectangular window, all 1.
  std::vector<double> ones_;
};

// The spectrum worker: takes complete triggers from the processing queue,
// computes every requested spectrum and hands each trigger to the ready queue.
// A spectrum that cannot be computed stays empty and its error goes to the
// carrier, for the module's next call; the worker goes on with the next one.
class FFTCalc : public threading::Runnable, public SharedMaker<FFTCalc> {
 public:
  FFTCalc(threading::ExceptionCarrier& carrier, MetaDataQueuePair const& queues);

  void requestStop() override;
  void stop() override;

 protected:
  void run() override;

 private:
  void computeSpectra(TriggerMetaData& trigger);

  threading::ExceptionCarrier& carrier_;
  std::shared_ptr<MetaDataProcessingQueue> processing_;
  std::shared_ptr<MetaDataReadyQueue> ready_;
  std::map<std::string, std::shared_ptr<RawFFT>> transforms_;
};

}  // namespace tolva::detail
