/*
 * Carries sample memory from one poll result to the next, so that streamed nodes fill buffers that
 * already have capacity. Vectors are moved out of a tree under their path and later handed to a
 * node of that path. Both directions try the kept record types in order, and the fold over ||
 * stops at the first that fits the node.
 */
#include "session/poll_storage.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva::detail {

namespace {

// The sample types whose memory serves the next poll: the streamed records.
template <class... T>
struct SampleTypes {};
using KeptSampleTypes = SampleTypes<CoreDemodSample, CoreAuxInSample, CoreDioSample, CoreImpedanceSample,
                                    CoreCounterSample, CoreTriggerSample, CoreDouble, CoreInteger, CoreComplex>;

template <class T>
bool keepTyped(std::string const& path, QxNode& node, SampleStorage& storage) {
  static_assert(std::is_trivially_copyable_v<T>);
  auto* typed = dynamic_cast<QxData<T>*>(&node);
  if (typed == nullptr) {
    return false;
  }
  // A count of 1 means this container alone holds the chunk; samples of a shared one may still be
  // read elsewhere. The size test comes first because a node without chunks has no last one.
  if (typed->size() > 0 && typed->getLastDataChunkPtr().use_count() == 1) {
    auto& data = typed->getLastDataChunkPtr()->data;
    storage.keep(path, std::move(data));
    // A moved-from vector has no specified contents, so this makes the chunk surely empty.
    data.clear();
  }
  return true;
}

template <class T>
bool reuseTyped(std::string_view path, QxNode& node, SampleStorage& storage) {
  auto* typed = dynamic_cast<QxData<T>*>(&node);
  if (typed == nullptr) {
    return false;
  }
  if (typed->size() > 0) {
    auto& data = typed->getLastDataChunkPtr()->data;
    if (data.empty()) {
      auto kept = storage.take<T>(path);
      // Replaces the memory only for a gain: with room for 500 kept and 800 already reserved, the
      // chunk stays as it is.
      if (kept.capacity() > data.capacity()) {
        data = std::move(kept);
      }
    }
  }
  return true;
}

template <class... T>
void keepNode(std::string const& path, QxNode& node, SampleStorage& storage, SampleTypes<T...>) {
  (keepTyped<T>(path, node, storage) || ...);
}

template <class... T>
void reuseNode(std::string_view path, QxNode& node, SampleStorage& storage, SampleTypes<T...>) {
  (reuseTyped<T>(path, node, storage) || ...);
}

}  // namespace

void keepPollStorage(CoreNodeTree& tree, SampleStorage& storage) {
  for (auto& [path, node] : tree) {
    if (node && node.use_count() == 1) {
      keepNode(path, *node, storage, KeptSampleTypes{});
    }
  }
}

void reusePollStorage(std::string_view path, QxNode& node, SampleStorage& storage) {
  if (!storage.empty()) {
    reuseNode(path, node, storage, KeptSampleTypes{});
  }
}

}  // namespace tolva::detail
