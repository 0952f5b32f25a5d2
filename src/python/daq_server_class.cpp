// The class qxDAQServer as Python sees it: constructors, methods with their
// argument names and defaults, properties and docstrings.

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "python/py_daq_server.h"

namespace py = pybind11;

namespace tolva {

namespace {

constexpr char const* kLogOnDoc = R"(Enables logging of commands sent to a server.

Args:
  flags: Flags specifying data types to be logged:
    LOG_NONE:            0x00000000
    LOG_SET_DOUBLE:      0x00000001
    LOG_SET_INT:         0x00000002
    LOG_SET_BYTE:        0x00000004
    LOG_SET_STRING:      0x00000008
    LOG_SYNC_SET_DOUBLE: 0x00000010
    LOG_SYNC_SET_INT:    0x00000020
    LOG_SYNC_SET_BYTE:   0x00000040
    LOG_SYNC_SET_STRING: 0x00000080
    LOG_GET_DOUBLE:      0x00000100
    LOG_GET_INT:         0x00000200
    LOG_GET_BYTE:        0x00000400
    LOG_GET_STRING:      0x00000800
    LOG_GET_DEMOD:       0x00001000
    LOG_GET_DIO:         0x00002000
    LOG_GET_AUXIN:       0x00004000
    LOG_GET_COMPLEX:     0x00008000
    LOG_LISTNODES:       0x00010000
    LOG_SUBSCRIBE:       0x00020000
    LOG_UNSUBSCRIBE:     0x00040000
    LOG_GET_AS_EVENT:    0x00080000
    LOG_UPDATE:          0x00100000
    LOG_POLL_EVENT:      0x00200000
    LOG_POLL:            0x00400000
    LOG_ALL:             0xffffffff
  filename: Log file name.
  style: Log style (LOG_STYLE_TELNET: 0, LOG_STYLE_MATLAB: 1,
    LOG_STYLE_PYTHON: 2 (default)).)";

constexpr char const* kListNodesDoc = R"(This function returns a list of node names found at the specified path.

Args:
  path: Path for which the nodes should be listed. The path may contain
    wildcards so that the returned nodes do not necessarily have to have
    the same parents.
  flags: Flags specifying how the selected nodes are listed
    (see `tolva.core.qxListEnum`). Flags can also specified by
    the keyword arguments below.

Keyword Args:
  recursive: Returns the nodes recursively (default: False)
  absolute: Returns absolute paths (default: True)
  leavesonly: Returns only nodes that are leaves, which means they
    are at the outermost level of the tree (default: False).
  settingsonly: Returns only nodes which are marked as setting
    (default: False).
  streamingonly: Returns only streaming nodes (default: False).
  subscribedonly: Returns only subscribed nodes (default: False).
  basechannelonly: Return only one instance of a node in case of
    multiple channels (default: False).
  getonly: Return only nodes that can be used in a get request
  excludestreaming: Exclude streaming nodes (default: False).
  excludevectors: Exclude vector nodes (default: False).

Returns:
  List of node names.)";

constexpr char const* kListNodesJsonDoc = R"(Returns a list of nodes with description found at the specified path.

KX4 devices do not support this functionality.

Args:
  path: Path for which the nodes should be listed. The path may contain
    wildcards so that the returned nodes do not necessarily have to have
    the same parents.
  flags: Flags specifying how the selected nodes are listed
    (see `tolva.core.qxListEnum`). Flags can also specified by
    the keyword arguments below. They are the same as for
    listNodes(), except that recursive, absolute, and leavesonly are
    enforced.

Keyword Args:
  settingsonly: Returns only nodes which are marked as setting
    (default: False).
  streamingonly: Returns only streaming nodes (default: False).
  subscribedonly: Returns only subscribed nodes (default: False).
  basechannelonly: Return only one instance of a node in case of
    multiple channels (default: False).
  getonly: Return only nodes that can be used in a get request
  excludestreaming: Exclude streaming nodes (default: False).
  excludevectors: Exclude vector nodes (default: False).

Returns:
  JSON string that maps each node path to its description.)";

constexpr char const* kGetDoc = R"(Return a dict with all nodes from the specified sub-tree.

Note: Flags are ignored for a path that specifies one or more leaf nodes.
High-speed streaming nodes (e.g. `/devN/demods/0/sample`) are never returned.

Args:
  paths: Path string of the node. Multiple paths can be specified
    as a comma-separated list. Wild cards are supported to select
    multiple matching nodes.
  flat: Specify which type of data structure to return.
    Return data either as a flat dict (True) or as a nested
    dict tree (False). Default = False.
  flags: Specify which types of nodes to include in the result
    (see `tolva.core.qxListEnum`); default settingsonly.

Keyword Args:
  settingsonly: Returns only nodes which are marked as setting
    (default: True).
  subscribedonly: Returns only subscribed nodes (default: False).
  basechannelonly: Return only one instance of a node in case of
    multiple channels (default: False).
  excludevectors: Exclude vector nodes (default: False).

Returns:
  A dict with the values of the nodes found.)";

constexpr char const* kPollDoc = R"(Poll all Events available before and within an given time period.

Args:
  recording_time_s: Time in seconds during which the call blocks and
    collects events.
  timeout_ms: Poll timeout in milliseconds (500 recommended).
  flags: Poll flags:
    DEFAULT = 0x0000: Default.
    FILL    = 0x0001: Fill holes.
    THROW   = 0x0004: Throw an EOFError exception if sample loss is
      detected (only possible in combination with DETECT).
    DETECT  = 0x0008: Detect data loss holes.
  flat: Specify which type of data structure to return.
    Return data either as a flat dict (True) or as a nested
    dict tree (False). Default = False.

Returns:
  A dict with the polled events (empty when nothing arrived).)";

}  // namespace

void defineDaqServer(py::module_& module, bool moduleLocal) {
  py::class_<PyDaqServer>(module, "qxDAQServer", "Class to connect with a Quenvar data server.",
                          py::module_local(moduleLocal))
      .def(py::init<std::string const&, unsigned short>(), py::arg("host"), py::arg("port"),
           "Connect to a data server.\n\nArgs:\n  host: Host string e.g. '127.0.0.1' for localhost.\n"
           "  port: Port number e.g. 8004 for the qxDataServer.")
      .def(py::init<std::string const&, unsigned short, unsigned long>(), py::arg("host"), py::arg("port"),
           py::arg("api_level"),
           "Connect to a data server.\n\nArgs:\n  host: Host string e.g. '127.0.0.1' for localhost.\n"
           "  port: Port number e.g. 8004 for the qxDataServer.\n  api_level: API level number.")
      .def("setDebugLevel", &PyDaqServer::setDebugLevel, py::arg("severity"),
           "Enables debug log and sets the debug level.")
      .def("setDebugLevelConsole", &PyDaqServer::setDebugLevelConsole, py::arg("severity"),
           "Enables debug log and sets the debug level for the console output.")
      .def("setDebugLevelFile", &PyDaqServer::setDebugLevelFile, py::arg("severity"),
           "Enables debug log and sets the debug level for the file output.")
      .def("setDebugLogpath", &PyDaqServer::setLogPath, py::arg("path"), "Sets the path where logfiles are stored.")
      .def("getDebugLogpath", &PyDaqServer::getLogPath, "Path where logfiles are stored.")
      .def("writeDebugLog", &PyDaqServer::writeDebugLog, py::arg("severity"), py::arg("message"),
           "Outputs message to the debug log (if enabled).")
      .def("logOn", &PyDaqServer::enableLogging, py::arg("flags"), py::arg("filename"), py::arg("style") = 2,
           kLogOnDoc)
      .def("logOff", &PyDaqServer::disableLogging, "Disables logging of commands sent to a server.")
      .def("version", &PyDaqServer::version, "Get version string of the Python interface of Quenvar.")
      .def("revision", &PyDaqServer::revision, "Get the revision number of the Python interface of Quenvar.")
      .def("listNodes", &PyDaqServer::listNodes, py::arg("path"), kListNodesDoc)
      .def("listNodesJSON", &PyDaqServer::listNodesJson, py::arg("path"), kListNodesJsonDoc)
      .def("help", &PyDaqServer::nodeHelp, py::arg("path"),
           "Prints a well-formatted description of a node.\n\nArgs:\n  path: Path for which the nodes should be "
           "listed. The path may contain wildcards.")
      .def("getDouble", &PyDaqServer::getDouble, py::arg("path"), "Get a double value from the specified node.")
      .def("getComplex", &PyDaqServer::getComplex, py::arg("path"),
           "Get a complex double value from the specified node.")
      .def("getInt", &PyDaqServer::getInt, py::arg("path"), "Get a integer value from the specified node.")
      .def("getByte", &PyDaqServer::getByte, py::arg("path"),
           "Get a byte array (string) value from the specified node.")
      .def("getString", &PyDaqServer::getString, py::arg("path"), "Get a string value from the specified node.")
      .def("getStringUnicode", &PyDaqServer::getStringUnicode, py::arg("path"),
           "Get a unicode encoded string value from the specified node.\n\n"
           "Deprecated, please use `getString` instead.")
      .def("subscribe", &PyDaqServer::subscribe, py::arg("path"),
           "Subscribe to one or several nodes.\n\nArgs:\n  path: Path string of the node. Use wild card to select "
           "all. Alternatively also a list of path strings can be specified.")
      .def("unsubscribe", &PyDaqServer::unsubscribe, py::arg("path"),
           "Unsubscribe data streams.\n\nArgs:\n  path: Path string of the node. Use wild card to select all. "
           "Alternatively also a list of path strings can be specified.")
      .def("getAsEvent", &PyDaqServer::getAsEvent, py::arg("path"), "Trigger an event on the specified node.")
      .def("asyncGetAsEvent", &PyDaqServer::asyncGetAsEvent, py::arg("path"),
           "Trigger an event on the specified node.")
      .def("syncSetDouble", &PyDaqServer::syncSetDouble, py::arg("path"), py::arg("value"),
           "Synchronously set the value as double for a specified node.")
      .def("syncSetInt", &PyDaqServer::syncSetInt, py::arg("path"), py::arg("value"),
           "Synchronously set the value as integer for a specified node.")
      .def("syncSetString", &PyDaqServer::syncSetString, py::arg("path"), py::arg("value"),
           "Synchronously set the value as string for a specified node.")
      .def("asyncSetDouble", &PyDaqServer::asyncSetDouble, py::arg("path"), py::arg("value"),
           "Asynchronously set the value as double for a specified node.")
      .def("asyncSetInt", &PyDaqServer::asyncSetInt, py::arg("path"), py::arg("value"),
           "Asynchronously set the value as integer for a specified node.")
      .def("asyncSetString", &PyDaqServer::asyncSetString, py::arg("path"), py::arg("value"),
           "Asynchronously set the value as string for a specified node.")
      .def("setDouble", &PyDaqServer::setDouble, py::arg("path"), py::arg("value"),
           "Set the value as double for a specified node.")
      .def("setComplex", &PyDaqServer::setComplex, py::arg("path"), py::arg("value"),
           "Set the value as complex double for a specified node.")
      .def("setInt", &PyDaqServer::setInt, py::arg("path"), py::arg("value"),
           "Set the value as integer for a specified node.")
      .def("setByte", &PyDaqServer::setByte, py::arg("path"), py::arg("value"),
           "Set the value as byte array (string) for a specified node.")
      .def("setString", &PyDaqServer::setString, py::arg("path"), py::arg("value"),
           "Set the value as string for a specified node.")
      .def("setVector", &PyDaqServer::setVector, py::arg("path"), py::arg("value"),
           "Set the value for a specified vector node.\n\nArgs:\n  path: Path string of the node.\n"
           "  value: Vector ((u)int8, (u)int16, (u)int32, (u)int64, float, double)\n"
           "    or string to write.")
      .def("setDeprecated", &PyDaqServer::setDeprecated, py::arg("items"), "DEPRECATED: superseded by set(...).")
      .def("set", &PyDaqServer::set, py::arg("items"),
           "Set multiple nodes.\n\nArgs:\n  items: A list of path/value pairs.")
      .def("set", &PyDaqServer::setSingle, py::arg("path"), py::arg("value"),
           "Set the specified parameter node value.\n\nArgs:\n  path: Path string of the node.\n"
           "  value: Value of the node.")
      .def("get", &PyDaqServer::get, py::arg("paths"), kGetDoc)
      .def("getList", &PyDaqServer::getList, py::arg("path"), py::arg("flags") = 8,
           "DEPRECATED: superseded by get(...).")
      .def("flush", &PyDaqServer::flush, "Deprecated, see the 'sync' command.")
      .def("echoDevice", &PyDaqServer::echoDevice, py::arg("dev"), "Deprecated, see the 'sync' command.")
      .def("sync", &PyDaqServer::sync,
           "Synchronize all data paths. Ensures that get and poll commands return data which was recorded after "
           "the setting changes in front of the sync command.")
      .def("getSample", &PyDaqServer::getSample, py::arg("path"),
           "Returns a single demodulator sample (including DIO and AuxIn).")
      .def("getDIO", &PyDaqServer::getDioSample, py::arg("path"), "Returns a single DIO sample.")
      .def("getAuxInSample", &PyDaqServer::getAuxInSample, py::arg("path"), "Returns a single auxin sample.")
      .def("pollEvent", &PyDaqServer::pollEvent, py::arg("timeout_ms"),
           "Poll a single Event.\n\nArgs:\n  timeout_ms: Timeout in milliseconds.\n\n"
           "Returns:\n  A dict with the event (empty when none arrived within the timeout).")
      .def("poll", &PyDaqServer::poll, py::arg("recording_time_s"), py::arg("timeout_ms"), py::arg("flags") = 0,
           py::arg("flat") = false, kPollDoc)
      .def("connect", &PyDaqServer::connect, "Initiate the connection to the data server.")
      .def("getConnectionAPILevel", &PyDaqServer::getConnectionAPILevel,
           "Returns qxAPI level used for the active connection.\n\nDEPRECATED, use api_level.")
      .def("disconnect", &PyDaqServer::disconnect, "Disconnects from the data server.")
      .def("update", &PyDaqServer::update, "Check if additional devices are attached.")
      .def("connectDevice", &PyDaqServer::connectDevice, py::arg("dev"), py::arg("interface"),
           py::arg("params") = "",
           "Connect with the data server to a specified device.\n\nArgs:\n  dev: Device serial.\n"
           "  interface: Device interface.\n  params: Optional interface parameters string.")
      .def("disconnectDevice", &PyDaqServer::disconnectDevice, py::arg("dev"),
           "Disconnect a device from the data server.")
      .def("programRT", &PyDaqServer::programRt, py::arg("dev"), py::arg("filename"), "Program RT.")
      .def_property_readonly("host", &PyDaqServer::host, "The host used for the active connection.")
      .def_property_readonly("port", &PyDaqServer::port, "The port used for the active connection.")
      .def_property_readonly("api_level", &PyDaqServer::getConnectionAPILevel,
                             "The qxAPI level used for the active connection.")
      .def_property("_debug", &PyDaqServer::debugEnabled, &PyDaqServer::setDebugEnabled,
                    "Nodes return additional debug information if enabled.");
}

}  // namespace tolva
