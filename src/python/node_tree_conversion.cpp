// Node trees and node lists as flat dicts by path or as dicts nested by path segment.

#include "python/node_tree_conversion.h"

#include "nodes/path_to_branch.h"
#include "python/array_memory.h"
#include "python/deferred_fills.h"
#include "python/py_data.h"
#include "python/python_text.h"

namespace py = pybind11;

namespace tolva {

namespace {

// A value stored at a tree node marks it, and its ancestors, as existing.
template <class T>
void store(mattree<T>& at, T value) {
  at.clearPending();
  at.value = std::move(value);
}

py::object nodeValue(QxNode const* node, bool debug) {
  // An entry without a node reads as a node without data.
  if (node == nullptr) return py::list();
  return PythonVisitor(*node, debug).result();
}

}  // namespace

template <class T>
py::object mxTreeConversion(mattree<T>& node, bool debug) {
  auto const fields = node.children();
  if (fields.empty()) {
    if (!node.value || node.value->empty()) return py::dict();
    return PythonVisitor(*node.value, debug).result();
  }
  py::dict dict;
  for (auto const& [name, count] : fields) {
    dict[pythonText(name)] = mxTreeConversion(node.at(name, 0), debug);
  }
  return dict;
}

template py::object mxTreeConversion(mattree<std::shared_ptr<QxNode>>& node, bool debug);
template py::object mxTreeConversion(mattree<std::unique_ptr<QxNode>>& node, bool debug);

PyData::PyData(CoreNodeTree const& tree, bool flat, bool debug) {
  if (flat) {
    py::dict dict;
    for (auto const& [path, node] : tree) dict[pythonText(path)] = nodeValue(node.get(), debug);
    object_ = std::move(dict);
    return;
  }
  SharedMatTree root;
  for (auto const& [path, node] : tree) {
    store(root(pathToBranch<std::shared_ptr<QxNode>>(path, false, false)), node);
  }
  object_ = mxTreeConversion(root, debug);
}

PyData::PyData(std::vector<std::unique_ptr<QxNode>>&& nodes, bool flat, bool debug) {
  if (flat) {
    py::list pairs;
    for (auto const& node : nodes) {
      if (node) pairs.append(py::make_tuple(pythonText(node->getName()), nodeValue(node.get(), debug)));
    }
    object_ = py::module_::import("collections").attr("OrderedDict")(pairs);
    return;
  }
  UniqueMatTree root;
  for (auto& node : nodes) {
    if (!node) continue;
    std::string const path = node->getName();
    store(root(pathToBranch<std::unique_ptr<QxNode>>(path, false, false)), std::move(node));
  }
  object_ = mxTreeConversion(root, debug);
}

py::object pollResult(CoreNodeTree const& tree, bool flat, bool debug) {
  pydetail::ArrayMemoryScope arrays;
  // The tree holds every sample until the deferred fills have run.
  pydetail::DeferredFills fills;
  py::object result = PyData(tree, flat, debug).object();
  fills.run();
  return result;
}

}  // namespace tolva
