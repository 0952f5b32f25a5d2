// The Python module classes: ModuleBase with its methods and docstrings, and
// the twelve classes of the module types, each binding again the methods
// whose docstrings it words its own way.

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "python/py_module.h"

namespace py = pybind11;

namespace tolva {
namespace {

// The wording of ModuleBase, used again by the classes below that name the same constant, so that
// a method bound a second time can keep the base text exactly.
constexpr char const* kExecuteDoc = "Start the module execution.";
constexpr char const* kTriggerDoc = "Execute a manual trigger, if applicable.";
constexpr char const* kFinishedDoc = "Check if the execution has finished.\n\nReturns:\n  True when finished.";
constexpr char const* kFinishDoc = "Stop the execution.";
constexpr char const* kProgressDoc =
    "Reports the progress of the execution.\n\nReturns:\n  A one-element array with the progress between 0 and 1.";
constexpr char const* kClearDoc = "End the module thread.";
// A raw string keeps its line breaks and indents as typed, and help() shows them: indenting this
// text to match the code would change the docstring.
constexpr char const* kReadDoc = R"(Read the module output data.

If the module is still running, a snapshot of the current data is returned.

Args:
  flat: Specify which type of data structure to return.
    Return data either as a flat dict (True) or as a nested
    dict tree (False). Default = False.

Returns:
  A dict with the results and the changed parameters.)";
constexpr char const* kModuleGetDoc = R"(Return a dict with all nodes from the specified sub-tree.

Args:
  path: Path of the module parameters.
  flat: Return a flat dict (True) or a nested dict tree (False).
    Default = False.)";
constexpr char const* kGetIntDoc = "Get a integer value from the specified node.\n\nArgs:\n  path: Path string.";
constexpr char const* kGetDoubleDoc = "Get a double value from the specified node.\n\nArgs:\n  path: Path string.";
constexpr char const* kGetStringDoc = "Get a string value from the specified node.\n\nArgs:\n  path: Path string.";
constexpr char const* kGetStringUnicodeDoc =
    "Get a unicode encoded string value from the specified node.\n\nArgs:\n  path: Path string.";
// This text and kSetItemsDoc describe two overloads of one Python method, set. pybind11 joins them
// into a single docstring, each below its own signature.
constexpr char const* kSetSingleDoc = R"(Set the specified module parameter value.

Args:
  path: Path string of the parameter.
  value: Value of the parameter: an integer, a float, a complex, a str or
    a one-dimensional numpy array.)";
constexpr char const* kSetItemsDoc = R"(Set multiple module parameter values.

Args:
  items: A list of (path, value) pairs, set one after the other.)";
constexpr char const* kSubscribeDoc = "Subscribe to one or several nodes.\n\nArgs:\n  path: Path string of the node.";
constexpr char const* kUnsubscribeDoc =
    "Unsubscribe from one or several nodes.\n\nArgs:\n  path: Path string of the node.";
constexpr char const* kSaveDoc = "Save measured data to file.\n\nArgs:\n  filename: Name of the file.";
constexpr char const* kHelpDoc = R"(Prints a well-formatted description of a module parameter.

Args:
  path: Path for which the nodes should be described. The path may
    contain wildcards. Default = "*".)";
constexpr char const* kModuleListNodesDoc = R"(This function returns a list of node names found at the specified path.

Args:
  path: Path for which the nodes should be listed.
  flags: Flags of tolva.core.qxListEnum (default absolute).

Keyword Args:
  Each of recursive, absolute, leavesonly, settingsonly, streamingonly,
  subscribedonly, basechannelonly, getonly, excludestreaming and
  excludevectors sets (True) or clears (False) the flag of that name.

Returns:
  List of node names.)";
constexpr char const* kModuleListNodesJsonDoc = R"(Returns a json dict of all nodes found at the specified path.

Args:
  path: Path for which the nodes should be listed.
  flags: Flags of tolva.core.qxListEnum; recursive, absolute and
    leavesonly are enforced.

Keyword Args:
  Each of settingsonly, streamingonly, subscribedonly, basechannelonly,
  excludestreaming and excludevectors sets (True) or clears (False) the
  flag of that name.

Returns:
  JSON string that maps each node path to its description.)";

// The methods a class binds with docstrings of its own; an empty entry is
// inherited. `common` binds the parameter access methods again with the base
// docstrings.
struct ModuleDocs {
  // The tables below fill these fields by position, so their order must not change alone: all but
  // the last are char const*, and two swapped texts would compile and land on the wrong methods.
  // An entry left out in the middle takes an explicit nullptr; those left out at the end keep the
  // defaults given here.
  char const* execute = nullptr;
  char const* trigger = nullptr;
  char const* finished = nullptr;
  char const* finish = nullptr;
  char const* progress = nullptr;
  char const* clear = nullptr;
  char const* read = nullptr;
  char const* save = nullptr;
  char const* subscribe = nullptr;
  char const* unsubscribe = nullptr;
  // The Python name of the parameter of save, used only when save has a text. Callers may write it
  // as a keyword, so it is part of the interface.
  char const* saveArgument = "filename";
  // Independent of the texts above: a class may leave them all empty and still get the access and
  // listing methods bound again, unless this is false.
  bool common = true;
};

// Each of the ten texts is filled in, because this is where the other classes inherit from: a
// nullptr here would take the method away from every class that does not bind it itself.
ModuleDocs const baseDocs{kExecuteDoc, kTriggerDoc,   kFinishedDoc,  kFinishDoc, kProgressDoc, kClearDoc,
                          kReadDoc,    kSaveDoc,      kSubscribeDoc, kUnsubscribeDoc};

// Class is ModuleBase or one derived from it. Both get the same PyModuleBase member functions, so
// binding again changes what help() shows and not what a call does.
template <class Class>
void bindCommon(Class& cls) {
  // The two forms of set must be bound together. pybind11 does not extend the overloads of a
  // parent class: the first set on a derived class hides the inherited ones, and the second joins
  // the first. With one left out, that form could no longer be called on the class. The arguments
  // choose between them: set("a/b", 1) fits path and value, set([("a/b", 1)]) fits items.
  cls.def("get", &PyModuleBase::get, py::arg("path"), py::arg("flat") = false, kModuleGetDoc)
      .def("getInt", &PyModuleBase::getInt, py::arg("path"), kGetIntDoc)
      .def("getDouble", &PyModuleBase::getDouble, py::arg("path"), kGetDoubleDoc)
      .def("getString", &PyModuleBase::getString, py::arg("path"), kGetStringDoc)
      .def("getStringUnicode", &PyModuleBase::getStringUnicode, py::arg("path"), kGetStringUnicodeDoc)
      .def("set", &PyModuleBase::setSingle, py::arg("path"), py::arg("value"), kSetSingleDoc)
      .def("set", &PyModuleBase::set, py::arg("items"), kSetItemsDoc);
}

template <class Class>
void bindListing(Class& cls) {
  // Once one parameter is named, pybind11 wants a py::arg for each one except py::args and
  // py::kwargs. An ordinary parameter added to one of these methods must be named here as well, or
  // the build fails.
  cls.def("help", &PyModuleBase::nodeHelp, py::arg("path") = "*", kHelpDoc)
      .def("listNodes", &PyModuleBase::listNodes, py::arg("path"), kModuleListNodesDoc)
      .def("listNodesJSON", &PyModuleBase::listNodesJson, py::arg("path"), kModuleListNodesJsonDoc);
}

// An empty text skips the def, and Python then finds the method on ModuleBase. The tests therefore
// choose between an own docstring and the inherited one; only for ModuleBase itself do they decide
// whether the method exists.
template <class Class>
void bindMethods(Class& cls, ModuleDocs const& docs) {
  if (docs.execute) cls.def("execute", &PyModuleBase::execute, docs.execute);
  if (docs.trigger) cls.def("trigger", &PyModuleBase::trigger, docs.trigger);
  if (docs.finished) cls.def("finished", &PyModuleBase::finished, docs.finished);
  if (docs.finish) cls.def("finish", &PyModuleBase::finish, docs.finish);
  if (docs.progress) cls.def("progress", &PyModuleBase::progress, docs.progress);
  if (docs.clear) cls.def("clear", &PyModuleBase::clear, docs.clear);
  // The default has to be given at the binding, as pybind11 cannot see default arguments of the
  // C++ declaration: without it, read() with no argument would raise TypeError.
  if (docs.read) cls.def("read", &PyModuleBase::read, py::arg("flat") = false, docs.read);
  if (docs.common) bindCommon(cls);
  if (docs.subscribe) cls.def("subscribe", &PyModuleBase::subscribe, py::arg("path"), docs.subscribe);
  if (docs.unsubscribe) cls.def("unsubscribe", &PyModuleBase::unsubscribe, py::arg("path"), docs.unsubscribe);
  if (docs.save) cls.def("save", &PyModuleBase::save, py::arg(docs.saveArgument), docs.save);
  // The place of this call affects only the order of names in the class's __dict__, since no other
  // line here binds these names.
  if (docs.common) bindListing(cls);
}

// T selects the C++ type behind the class, so each module type has a Python class of its own;
// using one T twice would fail at registration. The texts are copied during the call, which is why
// `docs` may be a temporary.
template <CoreModuleType T>
void defineModuleClass(py::module_& module, char const* name, char const* doc, ModuleDocs const& docs,
                       bool moduleLocal) {
  // No py::init is bound, so calling the class from Python raises TypeError; its objects have to
  // be made by C++ code.
  py::class_<PyModule<T>, PyModuleBase> cls(module, name, doc, py::module_local(moduleLocal));
  bindMethods(cls, docs);
}

}  // namespace

// With `moduleLocal` true, the registrations stay inside this extension module and another one may
// bind the same C++ types; with false they are shared, and a second registration fails. Base and
// derived classes get the same choice.
void defineModuleClasses(py::module_& module, bool moduleLocal) {
  // This has to come before the classes below: pybind11 looks up the base type while it registers
  // a derived one, and throws when it is not known yet.
  py::class_<PyModuleBase> base(module, "ModuleBase", "Base class of the module classes.",
                                py::module_local(moduleLocal));
  bindMethods(base, baseDocs);

  // Such a text changes the docstring only. On a class that uses it for trigger, the call still
  // runs PyModuleBase::trigger.
  constexpr char const* notApplicable = "Not applicable to this module.";
  constexpr char const* commandFinished = "Check if the command execution has finished.";
  constexpr char const* commandProgress = "Reports the progress of the command.";
  constexpr char const* measurementProgress = "Reports the progress of the measurement.";
  using T = CoreModuleType;

  // The entries follow the fields of ModuleDocs: "Stop recording." is the fourth and becomes the
  // docstring of finish, kProgressDoc the fifth and goes to progress.
  defineModuleClass<T::Recorder>(
      module, "RecorderModule", "The recorder module.",
      {"Start the recorder.", "Execute a manual trigger.", "Check if the recording has finished.", "Stop recording.",
       kProgressDoc, "End the recording thread.", "Read recorded data.", kSaveDoc, kSubscribeDoc, kUnsubscribeDoc},
      moduleLocal);
  defineModuleClass<T::Sweeper>(
      module, "SweeperModule", "The sweeper module.",
      {"Start the sweeper./n/nSubscription or unsubscription is not\npossible until the sweep is finished.",
       "Execute a manual trigger.", "Check if the sweep has finished.", "Stop sweeping.", measurementProgress,
       "End the sweeper thread.", "Read sweep data.", "Save sweeper data to file.", kSubscribeDoc, kUnsubscribeDoc},
      moduleLocal);
  defineModuleClass<T::ZoomFft>(
      module, "ZoomFFTModule", "The zoom FFT module.",
      {"Start the zoom FFT.", "Execute a manual trigger.", "Check if the zoom FFT has finished.", "Stop the zoom FFT.",
       measurementProgress, "End the zoom FFT thread.", "Read zoom FFT data.", "Save zoom FFT data to file.",
       kSubscribeDoc, kUnsubscribeDoc},
      moduleLocal);
  // The eleventh entry, "path", fills saveArgument. On this class the keyword is save(path=...),
  // and save(filename=...), which RecorderModule takes, raises TypeError.
  defineModuleClass<T::DeviceSettings>(
      module, "DeviceSettingsModule", "The device settings module.",
      {"Execute the save/load command.", notApplicable, commandFinished, "Stop the load/save command.",
       commandProgress, "End the deviceSettings thread.", "Read device settings.",
       "Not relevant for the deviceSettings module.", "Not relevant for the deviceSettings module.",
       "Not relevant for the deviceSettings module.", "path"},
      moduleLocal);
  defineModuleClass<T::PidAdvisor>(
      module, "PidAdvisorModule", "The PID advisor module.",
      {"Starts the pidAdvisor if not yet running.", notApplicable, commandFinished, "Stop the pidAdvisor.",
       commandProgress, "End the pidAdvisor thread.", "Read pidAdvisor data.", "Save PID advisor data to file.",
       kSubscribeDoc, kUnsubscribeDoc},
      moduleLocal);
  // Filled by name, as the brace form would need eight nullptr entries ahead of subscribe. Those
  // eight methods are inherited, while `common` stays true and the access and listing methods are
  // bound again.
  ModuleDocs precompensation;
  precompensation.subscribe = kSubscribeDoc;
  precompensation.unsubscribe = kUnsubscribeDoc;
  defineModuleClass<T::PrecompensationAdvisor>(module, "PrecompensationAdvisorModule",
                                                "The precompensation advisor module.", precompensation, moduleLocal);
  // The nullptr holds the place of read, which is inherited with kReadDoc. Dropping it would move
  // each later text up by one: the text for save would become that of read.
  defineModuleClass<T::Awg>(
      module, "AwgModule", "The AWG module.",
      {"Starts the awgModule if not yet running.", notApplicable, commandFinished, "Stop the awgModule.",
       commandProgress, "End the awgModule thread.", nullptr, "Not relevant for the awgModule module.",
       "Not relevant for the awgModule module.", "Not relevant for the awgModule module.", "path"},
      moduleLocal);
  // The table ends after ten entries, so save keeps the keyword filename here, unlike in
  // AwgModule.
  defineModuleClass<T::Impedance>(
      module, "ImpedanceModule", "The impedance module.",
      {"Starts the ImpedanceModule if not yet running.", notApplicable, commandFinished, "Stop the ImpedanceModule.",
       commandProgress, "End the ImpedanceModule thread.", nullptr, "Not relevant for the ImpedanceModule.",
       "Not relevant for the ImpedanceModule.", "Not relevant for the ImpedanceModule."},
      moduleLocal);
  defineModuleClass<T::MultiDeviceSync>(
      module, "MultiDeviceSyncModule", "The multi-device synchronisation module.",
      {"Starts the MultiDeviceSyncModule if not yet running.", notApplicable, commandFinished,
       "Stop the MultiDeviceSync.", commandProgress, "End the MultiDeviceSyncModule thread.", nullptr,
       "Not relevant for the multiDeviceSyncModule.", "Not relevant for the multiDeviceSyncModule.",
       "Not relevant for the multiDeviceSyncModule."},
      moduleLocal);
  // The advice to use progress is in the docstring alone: finished is bound to the same
  // PyModuleBase::finished as in the other classes.
  defineModuleClass<T::Scope>(
      module, "ScopeModule", "The scope module.",
      {"Starts the ScopeModule if not yet running.", notApplicable,
       "Scope module is always running, use progress instead!", "Stop the scope.", commandProgress,
       "End the ScopeModule thread.", "Read scope data.", "Save scope data to file.", kSubscribeDoc,
       kUnsubscribeDoc},
      moduleLocal);
  defineModuleClass<T::DataAcquisition>(
      module, "DataAcquisitionModule", "The data acquisition module.",
      {"Start the data acquisition./n/nAfter that command any trigger will start the measurement.",
       "Execute a manual trigger.", "Check if the acquisition has finished.", "Stop the acquisition.",
       measurementProgress, "End the acquisition thread.", "Read acquired data.", kSaveDoc, kSubscribeDoc,
       kUnsubscribeDoc},
      moduleLocal);
  ModuleDocs quantumAnalyzer;
  // With this false and every text empty, bindMethods binds nothing. The class adds its name and
  // docstring, and all its methods, both forms of set included, are those of ModuleBase.
  quantumAnalyzer.common = false;
  defineModuleClass<T::QuantumAnalyzer>(module, "QuantumAnalyzerModule", "The quantum analyzer module.",
                                        quantumAnalyzer, moduleLocal);
}

}  // namespace tolva
