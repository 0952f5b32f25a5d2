#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/paths/node_path.h"
#include "modules/datastream/data_stream.h"
#include "nodes/statistics/node_statistics.h"
#include "session/node_data.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

// The head of the lock-in sweep pipeline: polls the session for one node record at a time and pushes it in.
class StreamingDataSource {
 public:
  using Record = std::unique_ptr<NodeData>;

  StreamingDataSource(ClientSession& session, std::chrono::milliseconds pollPeriod);
  StreamingDataSource(StreamingDataSource&&) noexcept = default;

  data_stream::Source<Record> source() const { return definition.source(); }
  // At most one record, pushed through the whole pipeline before this returns; the path of the one that came.
  std::optional<NodePath> poll();

 private:
  ClientSession* session;
  data_stream::SourceDefinition<Record> definition;
  std::chrono::milliseconds pollPeriod;
};

// Where the finished statistics of one node and grid point leave the pipeline.
class StatisticsSink {
 public:
  virtual ~StatisticsSink() = default;
  void push(std::string const& path, NodeStatistics const& statistics) { doPush(path, statistics); }

 private:
  virtual void doPush(std::string const& path, NodeStatistics const& statistics) = 0;
};

}  // namespace tolva::detail
