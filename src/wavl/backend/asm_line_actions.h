#pragma once

#include <memory>
#include <optional>
#include <string>

#include "wavl/backend/asm_expression.h"
#include "wavl/backend/asm_parser_context.h"

namespace tolva {

// A placeholder line: a command node with command -1 whose node text is what
// follows the line's single '#', trimmed.
std::shared_ptr<AsmExpression> addNode(AsmParserContext& context, std::string const& text);

// An instruction or label line: the operand list (or a new node) becomes the
// command node of program counter `pc`. An unknown mnemonic and a label
// defined twice are raised, and the line is kept all the same.
std::shared_ptr<AsmExpression> addCommand(AsmParserContext& context, std::shared_ptr<AsmExpression> operands,
                                          std::shared_ptr<AsmExpression> commandNode, std::int32_t pc,
                                          std::optional<std::string> const& labelText);

}  // namespace tolva
