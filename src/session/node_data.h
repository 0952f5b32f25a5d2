#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodes/samples/core_samples.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"
#include "tolva/qx_records.h"

namespace tolva {

// The kinds of polled data, one visit each. Vectors are handed over by
// reference so that a visitor may take the values (and leave them empty).
class NodeDataVisitor {
 public:
  virtual void visit(QXEvent const&) {}
  virtual void visit(std::vector<CoreDemodSample>&) {}
  virtual void visit(std::vector<CoreVectorData>&) {}
  virtual void visit(std::vector<RhvWaveformVectorData>&) {}
  virtual void visit(std::vector<RhvResultLoggerVectorData>&) {}
  virtual void visit(std::vector<RhvScopeVectorData>&) {}
  virtual void visit(std::vector<RhvDemodulatorVectorData>&) {}

 protected:
  NodeDataVisitor() = default;
  NodeDataVisitor(NodeDataVisitor const&) = default;
  NodeDataVisitor& operator=(NodeDataVisitor const&) = default;
  ~NodeDataVisitor() = default;
};

// One piece of polled data of one node path (lower-case): a raw event or
// decoded values. Owned by one owner at a time.
class NodeData {
 public:
  explicit NodeData(std::string path) : path_(std::move(path)) {}
  NodeData(NodeData const&) = delete;
  NodeData& operator=(NodeData const&) = delete;
  virtual ~NodeData() = default;

  virtual void accept(NodeDataVisitor& visitor) = 0;
  std::string const& path() const { return path_; }
  // Values of the path just before these were lost on the way (the
  // connection had to drop them).
  bool followsLoss() const { return followsLoss_; }
  void setFollowsLoss() { followsLoss_ = true; }

 private:
  std::string path_;
  bool followsLoss_ = false;
};

namespace detail {

// A raw event, not owned: it lives in the session's event buffer and must be
// consumed before the session polls again.
class QxEventHolder final : public NodeData {
 public:
  QxEventHolder(std::string path, QXEvent const& event) : NodeData(std::move(path)), event_(&event) {}
  void accept(NodeDataVisitor& visitor) override { visitor.visit(*event_); }

 private:
  QXEvent const* event_;
};

// Decoded values of one kind.
template <class T>
class NodeDataHolder final : public NodeData {
 public:
  NodeDataHolder(std::string path, std::vector<T> values) : NodeData(std::move(path)), values_(std::move(values)) {}
  void accept(NodeDataVisitor& visitor) override { visitor.visit(values_); }
  std::vector<T>& values() { return values_; }

 private:
  std::vector<T> values_;
};

}  // namespace detail
}  // namespace tolva
