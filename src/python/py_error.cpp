#include "python/py_error.h"

#include <Python.h>
#include <structmember.h>

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/typed_value.h"

namespace py = pybind11;

namespace tolva {

namespace {

struct NameTag {};
struct DocTag {};
using Name = utils::TypedValue<std::string, NameTag>;
using Doc = utils::TypedValue<std::string, DocTag>;

// str() of an instance: the first argument, itself when a str, else str() of it;
// the empty string when there is none or it cannot be converted.
PyObject* pyToString(PyObject* self) {
  PyObject* args = PyObject_GetAttrString(self, "args");
  PyObject* result = nullptr;
  if (args != nullptr) {
    PyObject* tuple = PyTuple_Check(args) ? (Py_INCREF(args), args) : PySequence_Tuple(args);
    if (tuple != nullptr) {
      PyObject* first = PyTuple_GetItem(tuple, 0);
      if (first != nullptr) {
        if (PyUnicode_Check(first)) {
          Py_INCREF(first);
          result = first;
        } else {
          result = PyObject_Str(first);
        }
      }
      Py_DECREF(tuple);
    }
    Py_DECREF(args);
  }
  if (result == nullptr) {
    PyErr_Clear();
    result = PyUnicode_FromString("");
  }
  return result;
}

// The `code` attribute: the second argument whatever its type; None when the
// instance has fewer than two.
PyObject* pyGetCode(PyObject* self, void*) {
  PyObject* args = PyObject_GetAttrString(self, "args");
  PyObject* result = nullptr;
  if (args != nullptr) {
    PyObject* tuple = PySequence_Tuple(args);
    if (tuple != nullptr) {
      result = PyTuple_GetItem(tuple, 1);
      Py_XINCREF(result);
      Py_DECREF(tuple);
    }
    Py_DECREF(args);
  }
  if (result == nullptr) {
    PyErr_Clear();
    Py_INCREF(Py_None);
    result = Py_None;
  }
  return result;
}

PyGetSetDef gettersAndSetters[] = {
    {"code", pyGetCode, nullptr, "Error code.\n\n:rtype: int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One exception class of the errors module.
class PyError {
 public:
  PyError(py::module_& scope, Name const& name, Doc const& doc, py::handle base) {
    std::string const qualified = py::cast<std::string>(scope.attr("__name__")) + "." + name.get();
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc->c_str(), base.ptr(), nullptr);
    if (type == nullptr) {
      PyErr_Clear();
      BOOST_THROW_EXCEPTION(std::runtime_error("Error creating exception \"" + name.get() + "\""));
    }
    type_ = py::reinterpret_steal<py::object>(type);
    auto* typeObject = reinterpret_cast<PyTypeObject*>(type);
    typeObject->tp_str = pyToString;
    // A Python subclass takes its slots from the attributes it finds, so the
    // conversion is also an attribute that subclasses inherit.
    PyObject* descriptor = PyDescr_NewGetSet(typeObject, &gettersAndSetters[0]);
    if (descriptor == nullptr) throw py::error_already_set();
    int const set = PyObject_SetAttrString(type, gettersAndSetters[0].name, descriptor);
    Py_DECREF(descriptor);
    if (set != 0) throw py::error_already_set();
    if (PyObject_SetAttrString(type, "__str__", strMethod().ptr()) != 0) throw py::error_already_set();
    typeObject->tp_str = pyToString;
    addTo(scope, name);
  }

  // Adds the class to another module (a second errors module of the process).
  void addTo(py::module_& scope, Name const& name) const {
    if (PyObject_SetAttrString(scope.ptr(), name->c_str(), type_.ptr()) != 0) throw py::error_already_set();
  }

  // The type outlives the interpreter as a static; after the interpreter has
  // ended its reference is simply dropped.
  ~PyError() {
    if (!Py_IsInitialized()) type_.release();
  }
  PyError(PyError const&) = delete;
  PyError& operator=(PyError const&) = delete;

  py::handle type() const { return type_; }

  // Leaves this class pending with args (message, code) and throws the carrier
  // of a pending Python error. A message that is not UTF-8 is decoded with
  // replacement characters, so the class and code still reach the caller.
  [[noreturn]] void raise(Exception const& e) const {
    char const* message = e.what();
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)),
                                          "replace");
    PyObject* code = text != nullptr ? PyLong_FromUnsignedLong(special::toApiCode(e)) : nullptr;
    PyObject* args = code != nullptr ? PyTuple_Pack(2, text, code) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(code);
    if (args != nullptr) {
      PyErr_SetObject(type_.ptr(), args);
      Py_DECREF(args);
    }
    throw py::error_already_set();
  }

 private:
  static py::object strMethod() {
    static PyMethodDef definition{"__str__", reinterpret_cast<PyCFunction>(+[](PyObject* self, PyObject*) {
                                    return pyToString(self);
                                  }),
                                  METH_NOARGS, "Return str(self)."};
    return py::reinterpret_steal<py::object>(PyDescr_NewMethod(&PyBaseObject_Type, &definition));
  }

  py::object type_;
};

struct ErrorClasses {
  PyError const* core;
  PyError const* timeout;
  PyError const* connection;
  PyError const* readOnly;
  PyError const* writeOnly;
  PyError const* notFound;
  PyError const* deviceInUse;
  PyError const* deviceNotFound;
  PyError const* invalidArgument;
  PyError const* invalidKeyword;
  PyError const* deviceInterface;
  PyError const* sampleLoss;
};

ErrorClasses classes{};

PyError const& classFor(QXResult_enum code) {
  switch (code) {
    case QX_WARNING_NOTFOUND: return *classes.notFound;
    case QX_WARNING_KEYWORD: return *classes.invalidKeyword;
    case QX_ERROR_CONNECTION:
    case QX_ERROR_TOO_MANY_SESSIONS: return *classes.connection;
    case QX_ERROR_TIMEOUT:
    case QX_ERROR_DEVICE_CONNECTION_TIMEOUT: return *classes.timeout;
    case QX_ERROR_READONLY: return *classes.readOnly;
    case QX_ERROR_WRITEONLY: return *classes.writeOnly;
    case QX_ERROR_DEVICE_NOT_VISIBLE:
    case QX_ERROR_DEVICE_NOT_FOUND: return *classes.deviceNotFound;
    case QX_ERROR_DEVICE_IN_USE: return *classes.deviceInUse;
    case QX_ERROR_DEVICE_INTERFACE: return *classes.deviceInterface;
    case QX_ERROR_NOT_SUPPORTED:
    case QX_ERROR_INVALID_ARGUMENT: return *classes.invalidArgument;
    case QX_ERROR_SAMPLE_LOSS: return *classes.sampleLoss;
    default: return *classes.core;
  }
}

// A module-local translator hands on what it does not translate by throwing it again; the error
// it raises is left pending here, since the translators tried after it see only the original
// exception.
void translate(std::exception_ptr error) {
  if (!error) return;
  try {
    try {
      std::rethrow_exception(error);
    } catch (QXTimeoutException const& e) {
      classes.timeout->raise(e);
    } catch (Exception const& e) {
      classFor(special::toApiCode(e)).raise(e);
    }
  } catch (py::error_already_set& pending) {
    pending.restore();
  }
}

py::tuple bases(py::handle builtin, PyError const& core) { return py::make_tuple(builtin, core.type()); }

}  // namespace

void makeErrorModule(py::module_& module) {
  py::module_ errors = module.def_submodule("errors", "tolva.core exception classes.");
  // The classes are made on the first call (each adds itself to its module);
  // a later call adds the same classes to its own module.
  bool const made = classes.core != nullptr;

  static PyError const& pyCoreError = neverDestroyed<PyError>(
      errors, Name("CoreError"), Doc("Base error class for all tolva.core exceptions."), PyExc_RuntimeError);
  static PyError const& pyTimeoutError = neverDestroyed<PyError>(errors, Name("TimeoutError"), Doc("Timeout expired."),
                                                                 bases(PyExc_TimeoutError, pyCoreError));
  static PyError const& pyConnectionError = neverDestroyed<PyError>(
      errors, Name("ConnectionError"), Doc("Connection error."), bases(PyExc_ConnectionError, pyCoreError));
  static PyError const& pyReadOnlyError = neverDestroyed<PyError>(
      errors, Name("ReadOnlyError"), Doc("Attempted to write to a read-only node."), pyCoreError.type());
  static PyError const& pyWriteOnlyError = neverDestroyed<PyError>(
      errors, Name("WriteOnlyError"), Doc("Attempted to get a write-only node."), pyCoreError.type());
  static PyError const& pyNotFoundError =
      neverDestroyed<PyError>(errors, Name("NotFoundError"), Doc("Value or node not found."), pyCoreError.type());
  static PyError const& pyDeviceInUseError =
      neverDestroyed<PyError>(errors, Name("DeviceInUseError"), Doc("Device is already in use."), pyCoreError.type());
  static PyError const& pyDeviceNotFoundError =
      neverDestroyed<PyError>(errors, Name("DeviceNotFoundError"), Doc("Device not found."), pyCoreError.type());
  static PyError const& pyInvalidArgumentError = neverDestroyed<PyError>(
      errors, Name("InvalidArgumentError"), Doc("Invalid argument received."), pyCoreError.type());
  static PyError const& pyInvalidKeyword =
      neverDestroyed<PyError>(errors, Name("InvalidKeywordError"), Doc("Unknown keyword."), pyCoreError.type());
  static PyError const& pyDeviceInterfaceError =
      neverDestroyed<PyError>(errors, Name("DeviceInterfaceError"),
                              Doc("Device does not support the specified interface."), pyCoreError.type());
  static PyError const& pySampleLossError = neverDestroyed<PyError>(
      errors, Name("SampleLossError"), Doc("Sample loss found."), bases(PyExc_EOFError, pyCoreError));

  classes = {&pyCoreError,       &pyTimeoutError,        &pyConnectionError,      &pyReadOnlyError,
             &pyWriteOnlyError,  &pyNotFoundError,       &pyDeviceInUseError,     &pyDeviceNotFoundError,
             &pyInvalidArgumentError, &pyInvalidKeyword, &pyDeviceInterfaceError, &pySampleLossError};
  if (made) {
    for (PyError const* each : {classes.core, classes.timeout, classes.connection, classes.readOnly,
                                classes.writeOnly, classes.notFound, classes.deviceInUse, classes.deviceNotFound,
                                classes.invalidArgument, classes.invalidKeyword, classes.deviceInterface,
                                classes.sampleLoss}) {
      each->addTo(errors, Name(py::cast<std::string>(each->type().attr("__name__"))));
    }
  }

  py::register_local_exception_translator(&translate);
}

}  // namespace tolva
