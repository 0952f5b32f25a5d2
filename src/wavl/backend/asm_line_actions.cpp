#include "wavl/backend/asm_line_actions.h"

#include <boost/algorithm/string/trim.hpp>

namespace tolva {

std::shared_ptr<AsmExpression> addNode(AsmParserContext& context, std::string const& text) {
  auto node = std::make_shared<AsmExpression>();
  node->kind = AsmOperationType::cmd;
  node->command = Assembler::none;
  if (text.empty()) {
    context.raiseError("line needs to contain node");
    return node;
  }
  std::string::size_type const first = text.find('#');
  if (first == std::string::npos || text.find('#', first + 1) != std::string::npos) {
    context.raiseError("line needs to contain exactly one '#' character");
  }
  if (first != std::string::npos) {
    std::string::size_type const second = text.find('#', first + 1);
    std::string part = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    boost::algorithm::trim(part);
    node->nodeText = std::move(part);
  }
  return node;
}

std::shared_ptr<AsmExpression> addCommand(AsmParserContext& context, std::shared_ptr<AsmExpression> operands,
                                          std::shared_ptr<AsmExpression> commandNode, std::int32_t pc,
                                          std::optional<std::string> const& labelText) {
  if (!commandNode && !labelText) {
    context.raiseError("line needs to contain label, command, or both");
    return nullptr;
  }
  auto result = operands ? std::move(operands) : std::make_shared<AsmExpression>();
  result->kind = AsmOperationType::cmd;
  result->value = pc;
  if (commandNode) {
    std::string const mnemonic = commandNode->name.substr(0, commandNode->name.find(' '));
    result->command = Assembler::commandFromString(mnemonic);
    if (result->command == Assembler::none) context.raiseError("unknown command: " + mnemonic);
  }
  if (labelText) {
    if (context.hasLabel(*labelText)) context.raiseError("label " + *labelText + " defined multiple times");
    context.addLabel(*labelText);
    if (!commandNode) result->command = Assembler::label;
    result->labelDef = AsmParserContext::Label{pc, *labelText};
  }
  return result;
}

}  // namespace tolva
