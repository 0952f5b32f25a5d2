#include "wavl/backend/asm_expression.h"

namespace tolva {

std::string str(AsmOperationType type) {
  switch (type) {
    case AsmOperationType::cmd:
      return "cmd";
    case AsmOperationType::reg:
      return "reg";
    case AsmOperationType::name:
      return "name";
    case AsmOperationType::value:
      return "value";
  }
  return "?";
}

std::shared_ptr<AsmExpression> createValue(int number) {
  auto expression = std::make_shared<AsmExpression>();
  expression->kind = AsmOperationType::value;
  expression->value = number;
  return expression;
}

std::shared_ptr<AsmExpression> createRegister(int number) {
  auto expression = createValue(number);
  expression->kind = AsmOperationType::reg;
  return expression;
}

std::shared_ptr<AsmExpression> createName(std::string const& text) {
  if (text.empty()) return nullptr;
  auto expression = std::make_shared<AsmExpression>();
  expression->kind = AsmOperationType::name;
  expression->name = text;
  return expression;
}

std::shared_ptr<AsmExpression> createArgList(std::shared_ptr<AsmExpression> operand) {
  auto list = std::make_shared<AsmExpression>();
  list->kind = AsmOperationType::cmd;
  list->args.push_back(std::move(operand));
  return list;
}

std::shared_ptr<AsmExpression> appendArgList(std::shared_ptr<AsmExpression> list,
                                             std::shared_ptr<AsmExpression> operand) {
  if (!list) return createArgList(std::move(operand));
  list->args.push_back(std::move(operand));
  return list;
}

}  // namespace tolva
