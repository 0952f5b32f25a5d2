#include "session/missing_sample_handler.h"

#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"

namespace tolva::detail {

void MissingSampleHandler::Impl::setFlags(PollFlags flags) {
  time_.detectHoles = (flags & DETECT) != 0;
  time_.throwIfSampleLoss = (flags & THROW) != 0;
  time_.fillHoles = (flags & FILL) != 0;
}

void MissingSampleHandler::Impl::refuseFill() {
  if (time_.fillHoles) {
    TOLVA_LOG(warning)
        << "'fill' poll flag for potentially missing sample data ignored: the feature is not supported for this device";
    time_.fillHoles = false;
  }
}

void MissingSampleHandler::Impl::visit(std::vector<CoreDemodSample>& samples) {
  refuseFill();
  if (time_.detectHoles && !samples.empty()) {
    std::vector<TickType> timestamps;
    timestamps.reserve(samples.size());
    for (auto const& sample : samples) timestamps.push_back(sample.timestamp);
    detector_.missingTimestamps(timestamps, time_);
  }
  keepLast(samples);
}

void MissingSampleHandler::Impl::visit(std::vector<RhvDemodulatorVectorData>& values) {
  refuseFill();
  if (time_.detectHoles) {
    for (auto const& record : values) {
      auto const& header = record.extraHeader();
      detector_.detectVectorTransferGap(header.timestamp, header.dt, record.getXyView().size(), time_);
    }
  }
  keepLast(values);
}

ContinuousTime& MissingSampleHandler::process(NodeData& data, PollFlags flags) {
  auto& entry = entries_[data.path()];
  entry.setFlags(flags);
  auto& time = entry.time();
  // The record speaks of this data only: a loss seen before is not reported
  // again with every later piece of the path, nor raised with it.
  time.clearFindings();
  data.accept(entry);
  // Values the connection dropped are lost like those the timestamps miss.
  if (data.followsLoss() && time.detectHoles) time.dataLoss = true;
  if (time.throwIfSampleLoss && time.dataLoss) {
    BOOST_THROW_EXCEPTION(ApiSampleLossException("Sample loss in '" + data.path() + "' detected."));
  }
  return time;
}

void MissingSampleHandler::erase(std::vector<std::string> const& paths) {
  for (auto const& path : paths) entries_.erase(path);
}

}  // namespace tolva::detail
