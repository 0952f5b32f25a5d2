#pragma once

#include "device/node_props/generic_node_props_context.h"
#include "device/node_props/node_props.h"

namespace tolva {

// The rule documents built into the library.
NodePropsDataSpan embeddedNodePropsDocument();
NodePropsDataSpan embeddedModuleNodePropsDocument();

// The process-wide database of the instruments' nodes, from
// "node_props.xml" (a file of that name in the working directory replaces
// the built-in document), with the waveform preprocessor registered. Built on
// first use.
const NodeProps& sessionNodeProps();

// The process-wide database of the module parameters, from
// "module_node_props.xml" likewise. Built on first use.
const NodeProps& moduleNodeProps();

}  // namespace tolva
