// compile_wavl: the sequencer compiler for Python, without a server.

#include "python/wavl_compiler.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/tracing/trace_provider.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/version/cal_ver.h"
#include "base/utils/version/meridan_version.h"
#include "python/python_text.h"
#include "wavl/compiler/compile_wavl.h"

namespace py = pybind11;

namespace tolva {

namespace {

constexpr char const* kWavlCompilerDoc =
    "Compile the sequencer code.\n"
    "\n"
    "This function is a purely static function that does not require an\n"
    "active connection to a Data Server.\n"
    "\n"
    ".. versionadded:: 22.08\n"
    "\n"
    "Args:\n"
    "    code: WavL input\n"
    "    devtype: target device type, e.g., TQAWG8, RHVQC\n"
    "    options: list of device options, or string of\n"
    "        options separated by newlines as returned by node\n"
    "        /dev.../features/options.\n"
    "    index: index of the AWG core\n"
    "    samplerate: target sample rate of the sequencer\n"
    "        Mandatory and only respected for TQAWG. Should match the\n"
    "        value set on the device:\n"
    "        `/dev.../system/clocks/sampleclock/freq`.\n"
    "    sequencer: one of 'qa', 'sg', or 'auto'.\n"
    "        Mandatory for RHVQC.\n"
    "    wavepath: path to directory with waveforms. Defaults to\n"
    "        path used by Meridan UI or AWG Module.\n"
    "    waveforms: list of CSV waveform files separated by ';'.\n"
    "        Defaults to an empty list. Set to `None` to include\n"
    "        all CSV files in `wavepath`.\n"
    "    filename: name of embedded ELF filename.\n"
    "\n"
    "Returns:\n"
    "    Tuple (elf, extra) of binary ELF data for sequencer and extra\n"
    "    dictionary with compiler output.\n";

constexpr char const* kWavlCompilerNote =
    "\n"
    "Note:\n"
    "    The same function is available in the `tolva-wavl-compiler`\n"
    "    package. `tolva.core.compile_wavl` will forward the call to\n"
    "    `tolva.wavl_compiler.compile_wavl` if a compatible version of\n"
    "    this package is installed. A version is compatible if major and\n"
    "    minor package versions match, and the revision of\n"
    "    `tolva-wavl-compiler` is greater or equal to the revision of\n"
    "    `tolva-core`. A warning will be issued if the versions do not\n"
    "    match.\n";

constexpr char const* kWavlCompilerMismatch =
    "Installed version of tolva-wavl-compiler is not compatible with this version of tolva.core. Falling back to "
    "own version.";

// A str as it is; anything else is iterated, each element a str followed by a line feed.
std::string optionsText(py::object const& options) {
  if (py::isinstance<py::str>(options)) return options.cast<std::string>();
  std::string text;
  for (auto const item : py::iter(options)) text += item.cast<std::string>() + "\n";
  return text;
}

py::tuple pyCompileWavl(std::string const& code, std::string const& devtype, py::object const& options,
                        std::size_t index, py::kwargs const& kwargs) {
  std::optional<tracing::ScopedSpan> span;
  if (tracing::TraceProvider::getInstance().isEnabled()) {
    std::string const optionsShown = py::str(static_cast<py::object const&>(options));
    std::string const kwargsShown = py::str(static_cast<py::object const&>(kwargs));
    std::initializer_list<std::pair<std::string_view, tracing::AttributeValue>> const attributes = {
        {"compileWavl.wavlCode.sizeBytes", static_cast<std::int64_t>(code.size())},
        {"compileWavl.device.type", devtype},
        {"compileWavl.device.awgCore", static_cast<std::int64_t>(index)},
        {"compileWavl.options", optionsShown},
        {"compileWavl.kwargs", kwargsShown}};
    span.emplace("tolva.core", "compile_wavl()", attributes);
  }
  auto const optionLines = optionsText(options);
  auto const keywords = py::module_::import("json").attr("dumps")(kwargs).cast<std::string>();
  std::pair<std::string, std::string> result;
  {
    py::gil_scoped_release release;
    result = compileWavl(code, devtype, optionLines, index, keywords);
  }
  py::object extra = py::module_::import("json").attr("loads")(pythonText(result.second));
  PyObject* elf = PyBytes_FromStringAndSize(result.first.data(), static_cast<Py_ssize_t>(result.first.size()));
  if (elf == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return py::make_tuple(py::reinterpret_steal<py::object>(elf), extra);
}

py::object forwardCompileWavl(CalVer const& ours, std::string const& code, std::string const& devtype,
                              py::object const& options, std::size_t index, py::kwargs const& kwargs) {
  try {
    auto const package = py::module_::import("tolva.wavl_compiler");
    CalVer const theirs(py::str(package.attr("__version__")).cast<std::string>());
    if (theirs.year() == ours.year() && theirs.month() == ours.month() && theirs.build() >= ours.build()) {
      return package.attr("compile_wavl")(code, devtype, options, index, **kwargs);
    }
    if (PyErr_WarnEx(PyExc_UserWarning, kWavlCompilerMismatch, 1) != 0) throw py::error_already_set();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_RuntimeError)) {
      py::object const coreError = py::module_::import("tolva.core.errors").attr("CoreError");
      py::object const args = error.value().attr("args");
      py::object const first = py::len(args) > 0 ? py::object(args[py::int_(0)]) : py::object(py::none());
      py::object const raised = coreError(first, 0x8000);
      PyErr_SetObject(coreError.ptr(), raised.ptr());
      throw py::error_already_set();
    }
    if (!error.matches(PyExc_ImportError)) throw;
  }
  return pyCompileWavl(code, devtype, options, index, kwargs);
}

}  // namespace

void makeWavlCompiler(py::module_& module, std::string const& name, bool forward) {
  makeWavlCompiler(module, name, forward, getMeridanVersion());
}

void makeWavlCompiler(py::module_& module, std::string const& name, bool forward, CalVer const& ownVersion) {
  auto const own = [](std::string const& code, std::string const& devtype, py::object const& options,
                      std::size_t index, py::kwargs const& kwargs) {
    return pyCompileWavl(code, devtype, options, index, kwargs);
  };
  if (!forward) {
    module.def(name.c_str(), own, kWavlCompilerDoc, py::arg("code"), py::arg("devtype"), py::arg("options") = "",
               py::arg("index") = 0);
    return;
  }
  module.def(("_" + name).c_str(), own, kWavlCompilerDoc, py::arg("code"), py::arg("devtype"),
             py::arg("options") = "", py::arg("index") = 0);
  static std::string const& documented = neverDestroyed<std::string>(std::string(kWavlCompilerDoc) + kWavlCompilerNote);
  auto const forwarding = [ownVersion](std::string const& code, std::string const& devtype,
                                       py::object const& options, std::size_t index, py::kwargs const& kwargs) {
    return forwardCompileWavl(ownVersion, code, devtype, options, index, kwargs);
  };
  module.def(name.c_str(), forwarding, documented.c_str(), py::arg("code"), py::arg("devtype"),
             py::arg("options") = "", py::arg("index") = 0);
}

}  // namespace tolva
