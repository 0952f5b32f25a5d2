#include "session/converter_to_qx_node.h"

#include <functional>
#include <utility>
#include <vector>

#include "nodes/core_node_factory.h"
#include "nodes/qx_data.h"
#include "session/client_session.h"
#include "session/poll_storage.h"
#include "session/signal_patterns.h"

namespace tolva::detail {
namespace {

// The record of a chunk that takes more data: the stream's state and settings
// of the newest data, and every loss the chunk holds, its earlier data's too.
ContinuousTime joined(ContinuousTime const& held, ContinuousTime next) {
  next.addFindingsOf(held);
  return next;
}

// Fills a creator and an appender for the kind of node data it visits.
class ConverterToQxNodeHelper final : public NodeDataVisitor {
 public:
  ConverterToQxNodeHelper(QXAPIVersion_enum apiLevel, ContinuousTime const& time, StreamPosition* stream)
      : apiLevel_(apiLevel), time_(&time), stream_(stream) {}

  void visit(QXEvent const& event) override {
    creator = [&event, level = apiLevel_] { return CoreNodeFactory::makeNode(event, level); };
    if (stream_ == nullptr) {
      appender = [&event](QxNode& node) { node.appendData(event); };
      return;
    }
    appender = [&event, stream = stream_](QxNode& node) {
      node.continueStream(*stream);
      try {
        node.appendData(event);
      } catch (...) {
        // A loss thrown after the append: the samples were seen all the same.
        *stream = node.streamPosition();
        throw;
      }
      *stream = node.streamPosition();
    };
  }
  void visit(std::vector<CoreDemodSample>& values) override { makeConverter(values); }
  void visit(std::vector<CoreVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<RhvWaveformVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<RhvResultLoggerVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<RhvScopeVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<RhvDemodulatorVectorData>& values) override { makeConverter(values); }

  std::function<std::unique_ptr<QxNode>()> creator;
  std::function<void(QxNode&)> appender;

 private:
  // The appender owns the values and a copy of the path's continuity record,
  // both taken now.
  template <class T>
  void makeConverter(std::vector<T>& values) {
    creator = [] { return std::make_unique<QxData<T>>(true); };
    appender = [values = std::make_shared<std::vector<T>>(std::move(values)), time = *time_](QxNode& node) {
      auto& data = static_cast<QxData<T>&>(node);
      if (data.size() == 0) {
        throwLastDataChunkNotFound();
      }
      ContinuousTime const record = joined(data.getLastDataChunk().continuousTime, time);
      data.appendNodeData(*values);
      data.setLastContinuousTime(record);
    };
  }

  QXAPIVersion_enum apiLevel_;
  ContinuousTime const* time_;
  StreamPosition* stream_;
};

}  // namespace

std::unique_ptr<QxNode> ConverterToQxNode::convert(NodeData& data) {
  ConverterToQxNodeHelper helper(apiLevel_, time_, stream_);
  data.accept(helper);
  auto node = helper.creator();
  if (boost::regex_match(data.path(), isPid) || boost::regex_match(data.path(), isBoxcar)) {
    node->setEquiSampled(true);
  }
  node->resize(1);
  node->setName(data.path());
  node->setTimeBase(session_.getTimeBase(data.path()));
  node->setPollFlags(flags_);
  reusePollStorage(data.path(), *node, session_.pollStorage());
  helper.appender(*node);
  return node;
}

void ConverterToQxNode::transfer(NodeData& data, QxNode& node) {
  ConverterToQxNodeHelper helper(apiLevel_, time_, stream_);
  data.accept(helper);
  helper.appender(node);
}

}  // namespace tolva::detail
