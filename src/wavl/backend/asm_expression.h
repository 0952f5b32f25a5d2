#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wavl/backend/asm_parser_context.h"
#include "wavl/common/assembler.h"

namespace tolva {

enum class AsmOperationType : std::int32_t { cmd = 0, reg = 1, name = 2, value = 3 };

// "cmd", "reg", "name", "value"; "?" for anything else.
std::string str(AsmOperationType type);

// A node of an assembled line: a command with its operands, or one operand.
struct AsmExpression {
  AsmOperationType kind = AsmOperationType::cmd;
  std::string name;
  std::string commentText;
  Assembler::Command command = Assembler::none;
  std::int32_t value = 0;
  std::vector<std::shared_ptr<AsmExpression>> args;
  std::optional<AsmParserContext::Label> labelDef;
  std::optional<std::string> nodeText;
  bool optDisabled = false;
};

std::shared_ptr<AsmExpression> createValue(int value);
std::shared_ptr<AsmExpression> createRegister(int number);
// No expression for an empty text.
std::shared_ptr<AsmExpression> createName(std::string const& text);
std::shared_ptr<AsmExpression> createArgList(std::shared_ptr<AsmExpression> operand);
std::shared_ptr<AsmExpression> appendArgList(std::shared_ptr<AsmExpression> list,
                                             std::shared_ptr<AsmExpression> operand);

}  // namespace tolva
