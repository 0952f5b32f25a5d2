#include "python/call_arguments.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/never_destroyed.h"
#include "tolva/qx_types.h"

namespace py = pybind11;

namespace tolva {

namespace {

std::uint32_t flagOf(std::string const& keyword) {
  static std::map<std::string, std::uint32_t> const& flags =
      neverDestroyed<std::map<std::string, std::uint32_t>>(std::map<std::string, std::uint32_t>{
          {"recursive", QX_LIST_NODES_RECURSIVE},
          {"absolute", QX_LIST_NODES_ABSOLUTE},
          {"leavesonly", QX_LIST_NODES_LEAVESONLY},
          {"leafsonly", QX_LIST_NODES_LEAVESONLY},
          {"settingsonly", QX_LIST_NODES_SETTINGSONLY},
          {"streamingonly", QX_LIST_NODES_STREAMINGONLY},
          {"subscribedonly", QX_LIST_NODES_SUBSCRIBEDONLY},
          {"basechannel", QX_LIST_NODES_BASECHANNEL},
          {"basechannelonly", QX_LIST_NODES_BASECHANNEL},
          {"getonly", QX_LIST_NODES_GETONLY},
          {"excludestreaming", QX_LIST_NODES_EXCLUDESTREAMING},
          {"excludevectors", QX_LIST_NODES_EXCLUDEVECTORS},
      });
  auto const found = flags.find(keyword);
  return found == flags.end() ? 0 : found->second;
}

[[noreturn]] void typeError(std::string const& message) { throw py::type_error(message); }

}  // namespace

std::uint32_t unsignedArgument(py::handle value, std::string const& what) {
  if (!PyLong_Check(value.ptr())) {
    typeError(what + " must be an integer, not " + py::cast<std::string>(py::type::handle_of(value).attr("__name__")));
  }
  int overflow = 0;
  long long const number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || number < 0 || number > 0xFFFFFFFFLL) {
    throw py::value_error(what + " must be between 0 and 4294967295, got " + py::cast<std::string>(py::str(value)));
  }
  return static_cast<std::uint32_t>(number);
}

std::uint32_t handleListNodesFlags(std::uint32_t flags, py::dict const& kwargs, std::uint32_t allowed) {
  // Every value is read as a bool first, as the binding layer reads bools.
  std::vector<std::pair<std::string, bool>> keywords;
  for (auto const& [key, value] : kwargs) keywords.emplace_back(py::cast<std::string>(key), py::cast<bool>(value));
  for (auto const& [keyword, on] : keywords) {
    if (keyword == "all" && on) flags = 0;
  }
  for (auto const& [keyword, on] : keywords) {
    if (keyword == "all") continue;
    std::uint32_t const bit = flagOf(keyword);
    if (bit == 0 || (bit & allowed) == 0) typeError("got an unexpected flag '" + keyword + "'");
    flags = on ? (flags | bit) : (flags & ~bit);
  }
  return flags;
}

std::uint32_t listingFlags(char const* method, py::args const& args, py::kwargs const& kwargs,
                           std::uint32_t defaults, std::uint32_t allowed) {
  std::uint32_t flags = defaults;
  if (!args.empty()) {
    flags = unsignedArgument(args[0], std::string(method) + "() flags");
    if (args.size() > 1) {
      typeError(std::string(method) + "() takes 1 optional positional argument but more were given");
    }
  }
  return handleListNodesFlags(flags, kwargs, allowed);
}

GetArguments getArguments(py::args const& args, py::kwargs const& kwargs) {
  GetArguments result;
  if (args.size() > 0) {
    if (!PyBool_Check(args[0].ptr())) typeError("first optional positional argument of get() must be boolean");
    result.flat = args[0].cast<bool>();
  }
  if (args.size() > 1) {
    result.flags = unsignedArgument(args[1], "get() flags");
    result.flagsGiven = true;
  }
  if (args.size() > 2) typeError("get() takes from 1 to 2 optional positional arguments but more were given");
  auto keywords = py::reinterpret_steal<py::dict>(kwargs ? PyDict_Copy(kwargs.ptr()) : PyDict_New());
  if (!keywords) throw py::error_already_set();
  if (keywords.contains("flat")) {
    result.flat = py::cast<bool>(keywords["flat"]);
    PyDict_DelItemString(keywords.ptr(), "flat");
  }
  if (!result.flagsGiven) result.flagsGiven = !keywords.empty();
  result.flags = handleListNodesFlags(result.flags, keywords, kAllListFlags);
  return result;
}

}  // namespace tolva
