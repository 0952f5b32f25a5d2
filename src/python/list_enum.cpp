/*
 * Publishes the node listing flags of tolva/qx_types.h to Python as one enumeration type, pairing
 * each Python name with a QX_LIST_NODES constant, so the numbers stay those of that header.
 */
#include "python/list_enum.h"

#include "tolva/qx_types.h"

namespace py = pybind11;

namespace tolva {

void defineListEnum(py::module_& module) {
  // The bit operators give a plain int: recursive | absolute is no member of the enumeration.
  // Where two names share a value, pybind11 shows the one entered first, so all must stay before
  // none, and leavesonly before leafsonly. Without export_values the names are reached through the
  // class only.
  py::enum_<QXListNodes_enum>(module, "qxListEnum", py::arithmetic(), "Enumeration for listNodes")
      .value("all", QX_LIST_NODES_NONE, "Default flag, returning a simple listing of the given node.")
      .value("none", QX_LIST_NODES_NONE, "Alias for `tolva.core.qxListEnum.all`, no flags specified.")
      .value("recursive", QX_LIST_NODES_RECURSIVE, "Returns the nodes recursively.")
      .value("absolute", QX_LIST_NODES_ABSOLUTE, "Returns absolute paths.")
      .value("leavesonly", QX_LIST_NODES_LEAVESONLY,
             "Returns only nodes that are leaves, which means the they are at\nthe outermost level of the tree.")
      .value("leafsonly", QX_LIST_NODES_LEAVESONLY, "Alias for tolva.core.qxListEnum.leavesonly, deprecated.")
      .value("settingsonly", QX_LIST_NODES_SETTINGSONLY, "Returns only nodes which are marked as setting.")
      .value("streamingonly", QX_LIST_NODES_STREAMINGONLY, "Returns only streaming nodes.")
      .value("subscribedonly", QX_LIST_NODES_SUBSCRIBEDONLY, "Returns only subscribed nodes.")
      .value("basechannel", QX_LIST_NODES_BASECHANNEL,
             "Returns only one instance of a node in case of multiple\nchannels.")
      .value("getonly", QX_LIST_NODES_GETONLY, "Returns only only nodes which can be used with the get command.")
      .value("excludestreaming", QX_LIST_NODES_EXCLUDESTREAMING, "Excludes streaming nodes.")
      .value("excludevectors", QX_LIST_NODES_EXCLUDEVECTORS, "Excludes vector nodes.");
}

}  // namespace tolva
