#pragma once

#include <complex>
#include <memory>
#include <string>

#include "base/threading/task_queue.h"
#include "modules/framework/module_param.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva::detail {

// A parameter set queued by an API thread for the module thread: when it runs,
// the value is applied through the parameter's ordinary set path (deprecation
// warning, clamping, member write, change mark, callback) or refused with
// QXTypeMismatchException "Cannot set a <value> to a <kind> module parameter
// for the node <path>." when the parameter's kind cannot take the value.
// Instances exist for std::string, long, double, std::complex<double> and
// CoreVectorData.
template <class V>
std::unique_ptr<threading::Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, V value);

}  // namespace tolva::detail
