#pragma once

#include <memory>
#include <string>

#include "device/node_props/generic_node_props_context.h"
#include "device/node_props/node_props.h"

namespace tolva::testing {

// A database over a document held in the test; the name points at no file,
// so the document is always the given text.
inline NodeProps makeNodeProps(const std::string& document,
                               GenericNodePropsContext::FormulaPredicate formulas = {}) {
  // The span must outlive the database: keep the text with the context.
  auto text = std::make_shared<const std::string>(document);
  struct Context : GenericNodePropsContext {
    Context(std::shared_ptr<const std::string> t, GenericNodePropsContext::FormulaPredicate f)
        : GenericNodePropsContext("no_such_dir/fixture_props.xml", NodePropsDataSpan(*t), {}, std::move(f)),
          text(std::move(t)) {}
    std::shared_ptr<const std::string> text;
  };
  return NodeProps(std::make_shared<Context>(text, std::move(formulas)));
}

}  // namespace tolva::testing
