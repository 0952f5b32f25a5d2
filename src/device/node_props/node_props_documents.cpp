/*
 * Wraps the two embedded rule documents as spans and builds one process-wide NodeProps database
 * from each.
 */
#include "device/node_props/node_props_documents.h"

#include <cstddef>

#include "base/utils/never_destroyed.h"

namespace tolva {

namespace detail {
extern const unsigned char nodePropsXmlData[];
extern const std::size_t nodePropsXmlSize;
extern const unsigned char moduleNodePropsXmlData[];
extern const std::size_t moduleNodePropsXmlSize;
}  // namespace detail

NodePropsDataSpan embeddedNodePropsDocument() {
  return {reinterpret_cast<const char*>(detail::nodePropsXmlData), detail::nodePropsXmlSize};
}

NodePropsDataSpan embeddedModuleNodePropsDocument() {
  return {reinterpret_cast<const char*>(detail::moduleNodePropsXmlData), detail::moduleNodePropsXmlSize};
}

const NodeProps& sessionNodeProps() {
  // Initialization of a local static is thread-safe, and registering inside it puts the
  // preprocessor in place before any query can run.
  static NodeProps const& instance = neverDestroyed<NodeProps>([] {
    NodeProps props(std::make_shared<GenericNodePropsContext>("node_props.xml", embeddedNodePropsDocument()));
    props.registerPreprocessor(RhvWaveformPreprocessor::get());
    return props;
  }());
  return instance;
}

const NodeProps& moduleNodeProps() {
  // No preprocessor is registered here, so getPreprocessor() throws if a rule of this document
  // names one.
  static NodeProps const& instance = neverDestroyed<NodeProps>(
      std::make_shared<GenericNodePropsContext>("module_node_props.xml", embeddedModuleNodePropsDocument()));
  return instance;
}

}  // namespace tolva
