#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "wavl/common/compile_blocks.h"
#include "wavl/frontend/var_type.h"

namespace tolva {

class WavlParserContext;

enum EOperationType : std::int32_t {
  eCOMMAND = 0,
  eFUNCTION = 1,
  eFUNCTIONCALL = 2,
  eVARIABLE = 3,
  eOPERATOR = 4,
  eARRAY = 5,
  eARGLIST = 6,
  eDECLLIST = 7,
  ePARAMLIST = 8,
  eSTMTLIST = 9,
  eLABEL = 10,
  eVARIABLETYPE = 11,
  eVALUE = 12,
};

enum EValueCategory : std::int32_t { eNOVALUECATEGORY = 0, eLVALUE = 1, eRVALUE = 2 };

enum EDirection : std::int32_t { eIN = 0, eOUT = 1, eINOUT = 2 };

enum ECommandType : std::int32_t {
  eIF = 0,
  eIFELSE = 1,
  eSWITCH = 2,
  eCASE = 3,
  eFOR = 4,
  eWHILE = 5,
  eDOWHILE = 6,
  eREPEAT = 7,
  eCONDEXPR = 8,
  eCONTINUE = 9,
  eBREAK = 10,
  eRETURN = 11,
  eNEG = 12,
  ePOS = 13,
  eINV = 14,
  eNOT = 15,
  eNOCMD = 16,
};

// Operator of an operator node. rightShift (5) is ">>", leftShift (6) "<<".
enum class EOperator : std::int32_t {
  plus = 0,
  minus = 1,
  multiply = 2,
  divide = 3,
  modulo = 4,
  rightShift = 5,
  leftShift = 6,
  greater = 7,
  less = 8,
  lessEqual = 9,
  greaterEqual = 10,
  equal = 11,
  notEqual = 12,
  increment = 13,
  decrement = 14,
  bitAnd = 15,
  bitOr = 16,
  bitXor = 17,
  logicalAnd = 18,
  logicalOr = 19,
  assign = 20,
  none = 21,
};

// One node of a parsed program. Every construct is this same record; the kind,
// operator, command and type fields say what it is and the positions of the
// children carry the meaning. Children may be empty pointers.
struct Expression {
  Expression() = default;
  // Operator chains such as a long sum make deep trees; nodes are released
  // without recursion so that no program can exhaust the stack here.
  ~Expression();

  Expression(Expression const&) = delete;
  Expression& operator=(Expression const&) = delete;

  // Made in the compiling thread's blocks: the nodes of a syntax tree lie
  // side by side in the order they were parsed.
  static void* operator new(std::size_t bytes) {
    return detail::CompileBlocks::allocate(detail::CompileBlocks::syntaxTree, bytes);
  }
  static void operator delete(void* node, std::size_t bytes) noexcept { detail::CompileBlocks::deallocate(node, bytes); }

  EOperationType type = eCOMMAND;
  EValueCategory valueCategory = eNOVALUECATEGORY;
  std::int32_t line = 0;
  double value = 0.0;
  std::string name;
  std::vector<std::shared_ptr<Expression>> children;
  EOperator op = EOperator::none;
  ECommandType command = eNOCMD;
  VarType varType = VarType::notype;
  EDirection direction = eINOUT;
};

std::string str(EOperationType value);
std::string str(EValueCategory value);
std::string str(EDirection value);
std::string str(EOperator value);
std::string str(ECommandType value);

// Deep copy of a subtree; an empty pointer gives an empty pointer.
std::shared_ptr<Expression> copyExpression(std::shared_ptr<Expression> const& source);

// Builders called by the parser, one per grammar rule. Each returns a new node
// that its caller owns (the parser's value stack holds plain pointers); a node
// passed in as a child is owned by the new node from then on, and a null child
// becomes an empty pointer. Every new node carries the context's current line.
Expression* createValue(WavlParserContext* context, double value);
Expression* createString(WavlParserContext* context, char const* text);
Expression* createVariable(WavlParserContext* context, char const* text);
Expression* createVariableType(WavlParserContext* context, VarType type);
Expression* createOperator(WavlParserContext* context, Expression* left, Expression* right, EOperator op);
// `a op= b` becomes `a' = a op b`, where a' is a copy of the node a.
Expression* createAssignOperator(WavlParserContext* context, Expression* left, Expression* right, EOperator op);
Expression* createListType(WavlParserContext* context, EOperationType kind, Expression* first, Expression* second);
Expression* createArray(WavlParserContext* context, Expression* first, Expression* second);
// Appends to `list` when it is a node of that kind, else starts a new list.
Expression* createOrAppendListType(WavlParserContext* context, EOperationType kind, Expression* list, Expression* item);
Expression* createOrAppendArgList(WavlParserContext* context, Expression* list, Expression* item);
Expression* createOrAppendDeclList(WavlParserContext* context, Expression* list, Expression* item);
Expression* createOrAppendParamList(WavlParserContext* context, Expression* list, Expression* item);
Expression* createOrAppendStmtList(WavlParserContext* context, Expression* list, Expression* item);
Expression* createFunctionCall(WavlParserContext* context, Expression* callee, Expression* arguments);
// Children: the head (reduced to the name), its parameter list, the body and
// the return type.
Expression* createFunction(WavlParserContext* context, Expression* declarator, Expression* body,
                           Expression* returnType);
Expression* createCommand(WavlParserContext* context, ECommandType command,
                          std::initializer_list<Expression*> nodes);
Expression* createIf(WavlParserContext* context, Expression* condition, Expression* statement);
Expression* createIfElse(WavlParserContext* context, Expression* condition, Expression* thenStatement,
                         Expression* elseStatement);
Expression* createSwitch(WavlParserContext* context, Expression* expression, Expression* body);
Expression* createCase(WavlParserContext* context, Expression* value, Expression* statement);
Expression* createCondExpression(WavlParserContext* context, Expression* condition, Expression* ifTrue,
                                 Expression* ifFalse);
Expression* createFor(WavlParserContext* context, Expression* init, Expression* condition, Expression* step,
                      Expression* body);
Expression* createWhile(WavlParserContext* context, Expression* condition, Expression* body);
Expression* createRepeat(WavlParserContext* context, Expression* count, Expression* body);
Expression* createDoWhile(WavlParserContext* context, Expression* condition, Expression* body);
// Gives the declared node(s) of `target` the type carried by `typeNode`; the
// type node is released unless `nested`.
Expression* addVariableType(WavlParserContext* context, Expression* target, Expression* typeNode, bool nested);

}  // namespace tolva
