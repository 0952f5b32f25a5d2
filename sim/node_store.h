#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/node_value.h"
#include "sim/stream_sink.h"

namespace tolva::sim {

// The listing flags a client sends with a listing request.
enum ListFlag : std::uint32_t {
  listRecursive = 0x1,
  listAbsolute = 0x2,
  listLeavesOnly = 0x4,
  listSettingsOnly = 0x8,
  listStreamingOnly = 0x10,
  listSubscribedOnly = 0x20,
  listBaseChannel = 0x40,
  listGetOnly = 0x80,
  listExcludeStreaming = 0x100000,
  listExcludeVectors = 0x1000000,
};

// How listings spell their paths; the store keeps them in lower case.
enum class PathCase : std::uint8_t { lower, upper };

struct NodeSpec {
  std::string path;
  NodeType type = NodeType::int64;
  std::uint32_t props = propRead | propWrite | propSetting;
  NodeValue initial{};
  // An int64 node that also takes a byte write (a program upload): the bytes
  // are accepted when they fit in the value the node holds.
  bool acceptsBytes = false;
};

struct NodeSnapshot {
  std::string path;  // absolute, lower case
  NodeType type = NodeType::int64;
  std::uint32_t props = 0;
  NodeValue value{};
  std::uint64_t timestamp = 0;
};

enum class WriteStatus : std::uint8_t {
  ok,
  notFound,
  readOnly,
  typeMismatch,    // a value of another kind than the node's
  invalidValue,    // NaN, infinity, a vector block that does not fit its vector
  invalidKeyword,  // text written to an integer node names none of its options
  tooLarge,        // bytes beyond what a program node can take
};
char const* toString(WriteStatus status);

struct WriteResult {
  WriteStatus status = WriteStatus::notFound;
  NodeSnapshot node;  // the node after the write (its path alone when not found)
  bool ok() const { return status == WriteStatus::ok; }
};

// The node trees of the server and of its devices, with the subscriptions that
// clients hold on them. Every operation is safe from any thread; stream sinks
// and write hooks are called on the thread that made the change, after the
// store's lock has been released.
class NodeStore {
 public:
  // The device time of a root ("dev1234", "qx"): the stamp of every write.
  using Clock = std::function<std::uint64_t(std::string_view root)>;
  // Runs after a successful write of the node.
  using WriteHook = std::function<void(NodeStore& store, NodeSnapshot const& written)>;
  // Runs before a client reads the node (a get), outside the store's lock.
  using ReadHook = std::function<void(NodeStore& store, std::string const& path)>;
  // Runs after a subscriber took the node, outside the store's lock.
  using SubscribeHook = std::function<void(NodeStore& store, std::string const& path)>;

  NodeStore();
  ~NodeStore();
  NodeStore(NodeStore const&) = delete;
  NodeStore& operator=(NodeStore const&) = delete;

  // Set-up, before clients connect.
  void setClock(Clock clock);
  // The model of a root, for its descriptions and options ("VTRLI").
  void setRootModel(std::string const& root, std::string model);
  void add(NodeSpec spec);
  void onWrite(std::string const& path, WriteHook hook);
  void onRead(std::string const& path, ReadHook hook);
  void onSubscribe(std::string const& path, SubscribeHook hook);

  bool contains(std::string_view path) const;
  std::optional<NodeSnapshot> find(std::string_view path) const;
  // A client's read of one node: its read hooks run first, then find().
  std::optional<NodeSnapshot> read(std::string_view path);
  // The leaves an expression names: comma-separated paths with "*" in any
  // level; a branch names every leaf below it. In tree order, each once.
  std::vector<std::string> leaves(std::string_view expression) const;

  // A client's write: checks the node's access and kind, converts between
  // integer and double, resolves option keywords, and tells subscribers.
  WriteResult write(std::string_view path, NodeValue const& value);
  // One block of a vector sent in pieces. The node takes the vector once all
  // `total` elements are in (hooks and subscribers then see one write); until
  // then the result's node is the node without its value.
  WriteResult writeVectorBlock(std::string_view path, QXVectorElementType_enum elementType, std::uint64_t total,
                               std::uint64_t offset, std::span<std::uint8_t const> elements);
  // The simulation's own change: no access check; throws for an unknown path
  // or a value of another kind. A double node also takes NaN and infinity
  // here. Subscribers are told unless `quiet`.
  void set(std::string_view path, NodeValue value, bool quiet = false);
  // Takes a branch or a leaf and everything below it out of the tree, as an instrument without those nodes
  // would have it; subscriptions on them end silently. Throws std::invalid_argument for an unknown path.
  void remove(std::string_view path);
  // Fraction of a vector block transfer that has arrived, 0 to 1, or nothing.
  std::optional<double> vectorProgress(std::string_view path) const;

  std::vector<std::string> listNodes(std::string_view expression, std::uint32_t flags,
                                     SubscriberId const* subscriber = nullptr, PathCase pathCase = PathCase::lower) const;
  // The leaves a client's get of the expression reads, absolute, in tree
  // order: a part that names one leaf as it is (no wildcard) gives that leaf
  // whatever the flags; the flags choose among the leaves of the other parts.
  std::vector<std::string> getLeaves(std::string_view expression, std::uint32_t flags,
                                     SubscriberId const* subscriber = nullptr, PathCase pathCase = PathCase::lower) const;
  // A JSON object: per leaf, by absolute path, "Description", "Properties",
  // "Type", "Unit" and, for nodes with options, "Options". Leaves only,
  // recursive, whatever `flags` says of those three bits.
  std::string listNodesJson(std::string_view expression, std::uint32_t flags,
                            SubscriberId const* subscriber = nullptr, PathCase pathCase = PathCase::lower) const;

  // Subscribes the leaves of the expression (every kind of leaf: a setting's
  // changes come as value batches). Returns the leaves newly or again held.
  std::vector<std::string> subscribe(SubscriberId const& subscriber, std::string_view expression,
                                     std::shared_ptr<StreamSink> sink);
  std::vector<std::string> unsubscribe(SubscriberId const& subscriber, std::string_view expression);
  void unsubscribeAll(SubscriberId const& subscriber);
  bool hasSubscribers(std::string_view path) const;
  std::vector<std::shared_ptr<StreamSink>> sinksOf(std::string_view path) const;

  // "/DEV1234/Demods/0/" -> "/dev1234/demods/0".
  static std::string normalize(std::string_view path);

 private:
  struct Entry;
  Entry* lookup(std::string_view normalized) const;
  // listNodes, and with `literalLeaves` getLeaves.
  std::vector<std::string> listMatching(std::string_view expression, std::uint32_t flags, SubscriberId const* subscriber,
                                        PathCase pathCase, bool literalLeaves) const;
  void collectMatches(std::string_view expression, std::vector<Entry const*>& out,
                      std::vector<Entry const*>* bases) const;
  std::uint64_t stampFor(Entry const& entry) const;
  // A node's write hooks, shared with the writes under way: a write takes
  // them without copying each hook (null when the node has none).
  using WriteHooks = std::shared_ptr<std::vector<WriteHook> const>;
  void notify(Entry const& entry, WriteHooks& hooks, std::vector<std::shared_ptr<StreamSink>>& sinks,
              NodeSnapshot& snapshot) const;
  void runAfterWrite(NodeSnapshot const& snapshot, WriteHooks const& hooks,
                     std::vector<std::shared_ptr<StreamSink>> const& sinks);
  std::string modelOf(Entry const& entry) const;

  mutable std::mutex mutex_;
  std::unique_ptr<Entry> root_;
  // Looked up by view: a lookup makes no string of its own.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, Entry*, PathHash, std::equal_to<>> byPath_;
  std::map<std::string, std::string> models_;
  std::map<std::string, std::vector<ReadHook>, std::less<>> readHooks_;
  std::map<std::string, std::vector<SubscribeHook>, std::less<>> subscribeHooks_;
  Clock clock_;
};

}  // namespace tolva::sim
