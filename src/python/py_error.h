#pragma once

#include <pybind11/pybind11.h>

namespace tolva {

// Creates the submodule `errors` of `module` with the twelve exception classes
// of the library (CoreError and the classes derived from it) and registers, in
// front of every earlier one, the translator that turns a tolva::Exception
// leaving a binding into the class chosen by its result code. An instance has
// args (message, code), str() gives the message and `code` the result code.
//
// The translator serves the bindings of the extension module that links this
// copy of the library only (a module-local translator): another module in the
// same binding registry has its own copy of the library's error categories,
// whose codes this copy cannot read.
//
// The classes are made once per process; a second call adds them to the new
// module again and registers the translator once more.
void makeErrorModule(pybind11::module_& module);

}  // namespace tolva
