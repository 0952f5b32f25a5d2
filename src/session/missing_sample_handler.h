#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "nodes/continuous_time.h"
#include "nodes/poll_flags.h"
#include "nodes/sample_loss_detector.h"
#include "session/node_data.h"

namespace tolva::detail {

// Loss detection per path across polls. For polled data that arrives already
// decoded (demodulator samples, vector records) the path's detector runs on
// from one piece of data to the next until the path's entry is erased
// (unsubscribe) or cleared (disconnect), so that a gap between two pieces is
// found like one inside a piece; the loss indicators of the path's continuity
// record say what the last piece showed, nothing older. Raw events are
// checked by the node container they are appended to; a poll's container is
// new, so the path's entry keeps where the stream stood after the last append
// (`stream()`), for the next container to continue from.
class MissingSampleHandler {
 public:
  class Impl final : public NodeDataVisitor {
   public:
    using NodeDataVisitor::visit;
    void setFlags(PollFlags flags);
    ContinuousTime& time() { return time_; }
    StreamPosition& stream() { return stream_; }

    void visit(std::vector<CoreDemodSample>& samples) override;
    void visit(std::vector<CoreVectorData>& values) override { keepLast(values); }
    void visit(std::vector<RhvWaveformVectorData>& values) override { keepLast(values); }
    void visit(std::vector<RhvResultLoggerVectorData>& values) override { keepLast(values); }
    void visit(std::vector<RhvScopeVectorData>& values) override { keepLast(values); }
    void visit(std::vector<RhvDemodulatorVectorData>& values) override;

   private:
    template <class T>
    void keepLast(std::vector<T> const& values) {
      if (!values.empty()) time_.lastTimestamp = values.back().timestamp;
    }
    // These kinds cannot be filled: warn and switch filling off.
    void refuseFill();

    ContinuousTime time_;
    SampleLossDetector detector_;
    StreamPosition stream_;
  };

  MissingSampleHandler() { entries_.max_load_factor(1.0f); }
  MissingSampleHandler(MissingSampleHandler&&) = default;
  MissingSampleHandler& operator=(MissingSampleHandler&&) = default;

  // Applies the poll's flags to the path's record, inspects the data and
  // returns the record (valid until the entry is erased). Throws
  // ApiSampleLossException "Sample loss in '<path>' detected." when this data
  // shows a loss (a gap before or inside it, or values dropped before it) and
  // THROW is set.
  ContinuousTime& process(NodeData& data, PollFlags flags);
  // Where the raw event stream of a path processed before stands (valid until
  // the entry is erased); a path without an entry gets a fresh one.
  StreamPosition& stream(std::string const& path) { return entries_[path].stream(); }
  void erase(std::vector<std::string> const& paths);
  void clear() { entries_.clear(); }
  bool contains(std::string const& path) const { return entries_.contains(path); }

 private:
  std::unordered_map<std::string, Impl> entries_;
};

}  // namespace tolva::detail
