/*
 * Gives a module's records to a reader's tree, sharing out each node between moving and copying
 * while the module still runs.
 */
#include "modules/scope/read_handover.h"

namespace tolva {

void handOverRecords(CoreNodeTree& results, CoreNodeTree& tree, bool finished, bool keepNewestFinished) {
  tree.clear();
  if (finished) {
    results.swap(tree);
    return;
  }
  for (auto const& [path, node] : results) {
    if (node->empty()) continue;
    // With 3 records and the newest unfinished, keep is 1: two are transferred, one is copied.
    std::size_t const keep = isFinished(*node->getLastChunkHeader()) ? (keepNewestFinished ? 1 : 0) : 1;
    auto copy = node->copyEmpty();
    tree.insert({path, copy});
    if (node->size() > keep) node->transfer(copy, node->size() - keep);
    if (keep > 0) node->copyTo(copy, keep);
  }
}

}  // namespace tolva
