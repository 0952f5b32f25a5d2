#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/paths/node_path.h"
#include "modules/datastream/data_stream.h"
#include "pathindex/path_index.h"
#include "session/node_data.h"

namespace tolva {

// Hands each polled record to the stage of its own node: one definition per registered path in a path index,
// found by the record's exact path (tokens compared byte-wise; no wildcards); a record of a path that was never
// registered goes to the default sink given at construction. Sources handed out by `dispatch` stay valid when
// the dispatcher moves.
class NodeDataPathDispatcher {
 public:
  using Record = std::unique_ptr<NodeData>;
  using Definition = data_stream::SourceDefinition<Record>;

  template <class DefaultSink>
  explicit NodeDataPathDispatcher(DefaultSink&& defaultSink)
      : index(std::make_unique<PathIndex<Definition>>()),
        defaultDefinition(std::make_unique<Definition>()),
        defaultConnection(defaultDefinition->source().connect(std::forward<DefaultSink>(defaultSink))) {}
  NodeDataPathDispatcher(NodeDataPathDispatcher&&) noexcept = default;
  NodeDataPathDispatcher& operator=(NodeDataPathDispatcher&&) noexcept = default;
  ~NodeDataPathDispatcher() {
    defaultConnection = data_stream::ScopedConnection();
    defaultDefinition.reset();
    index.reset();
  }

  // A source on the definition of `path`, made with the path's node if need be. Connecting a second source
  // of one path replaces the first connection.
  data_stream::Source<Record> dispatch(NodePath const& path) {
    return index->addPath(path.string()).first.payload.source();
  }

  // A record of a registered path whose definition has nothing connected (an inner node of a longer path) is
  // dropped there.
  void operator()(Record record) const {
    if (auto* node = index->find(record->path())) {
      node->payload.push(std::move(record));
    } else {
      defaultDefinition->push(std::move(record));
    }
  }

 private:
  std::unique_ptr<PathIndex<Definition>> index;
  std::unique_ptr<Definition> defaultDefinition;
  data_stream::ScopedConnection defaultConnection;
};

}  // namespace tolva
