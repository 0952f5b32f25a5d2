/*
 * Builds, copies and frees syntax trees. A builder stamps a new node with the context's current
 * line, adopts the plain pointers it is given as children and returns a plain pointer, so
 * ownership moves upward as the parser combines nodes. List builders extend an existing list in
 * place, and the builders for single commands go through createCommand, where argument order fixes
 * each child's position. Copying and releasing a tree use work lists in place of recursion, and
 * the str functions look enum values up in tables.
 */
#include "wavl/frontend/expression.h"

#include <array>
#include <utility>

#include "wavl/frontend/parser_context.h"

namespace tolva {
namespace {

using NodeAllocator = detail::CompileBlockAllocator<Expression, detail::CompileBlocks::syntaxTree>;

// The parser hands nodes around as plain pointers; this is where a parent
// takes ownership of one (the count beside the node, in the same blocks).
std::shared_ptr<Expression> adopt(Expression* node) {
  // Call this once per plain pointer: a second call would start a second count and delete the node
  // twice. A null node gives a pointer that tests false, so it can still hold a child position.
  return std::shared_ptr<Expression>(node, std::default_delete<Expression>(), NodeAllocator());
}

Expression* makeNode(WavlParserContext* context, EOperationType type) {
  // The unique_ptr frees the node if anything throws before release hands it to the caller.
  auto node = std::make_unique<Expression>();
  node->type = type;
  node->line = context->currentLineNumber();
  return node.release();
}

// The names must stand in the numeric order of the enum, since the value is the index. A value
// outside the table takes the fallback: EOperator::none is 21, one past the last of the 21
// operator names.
template <std::size_t N>
std::string nameOf(std::array<char const*, N> const& names, std::int32_t value) {
  return value >= 0 && static_cast<std::size_t>(value) < N ? names[static_cast<std::size_t>(value)] : "";
}

void takeChildren(Expression& node, std::vector<std::shared_ptr<Expression>>& pending) {
  for (auto& child : node.children) {
    // A subtree still shared elsewhere is left to its other owners.
    if (child && child.use_count() == 1) {
      pending.push_back(std::move(child));
    }
  }
  // Drops the moved-out pointers and this node's share in subtrees that have other owners.
  node.children.clear();
}

}  // namespace

// Descendants owned only by this tree are moved to a heap list and destroyed one at a time. For a
// sum of 10000 terms the destructor therefore nests one level deep, not once per operator.
Expression::~Expression() {
  std::vector<std::shared_ptr<Expression>> pending;
  takeChildren(*this, pending);
  while (!pending.empty()) {
    auto node = std::move(pending.back());
    pending.pop_back();
    // Must run before node goes out of scope: its own destructor then finds no children and
    // returns without descending.
    takeChildren(*node, pending);
  }
}

std::string str(EOperationType value) {
  static constexpr std::array<char const*, 13> names{
      "eCOMMAND",  "eFUNCTION",  "eFUNCTIONCALL", "eVARIABLE", "eOPERATOR",     "eARRAY", "eARGLIST",
      "eDECLLIST", "ePARAMLIST", "eSTMTLIST",     "eLABEL",    "eVARIABLETYPE", "eVALUE"};
  return nameOf(names, value);
}

std::string str(EValueCategory value) {
  static constexpr std::array<char const*, 3> names{"eNOVALUECATEGORY", "eLVALUE", "eRVALUE"};
  return nameOf(names, value);
}

std::string str(EDirection value) {
  static constexpr std::array<char const*, 3> names{"eIN", "eOUT", "eINOUT"};
  return nameOf(names, value);
}

std::string str(EOperator value) {
  static constexpr std::array<char const*, 21> names{"+",  "-",  "*",  "/",  "%",  ">>", "<<",
                                                     ">",  "<",  "<=", ">=", "==", "!=", "++",
                                                     "--", "&",  "|",  "^",  "&&", "||", "="};
  return nameOf(names, static_cast<std::int32_t>(value));
}

std::string str(ECommandType value) {
  static constexpr std::array<char const*, 17> names{
      "eIF",       "eIFELSE", "eSWITCH",  "eCASE", "eFOR", "eWHILE", "eDOWHILE", "eREPEAT", "eCONDEXPR",
      "eCONTINUE", "eBREAK",  "eRETURN", "eNEG",  "ePOS", "eINV",   "eNOT",     "eNOCMD"};
  return nameOf(names, value);
}

// The copy keeps the source's line numbers. A subtree reachable through two parents, as
// createAssignOperator makes them, is copied once per parent, so the result shares nothing with
// the source or within itself.
std::shared_ptr<Expression> copyExpression(std::shared_ptr<Expression> const& source) {
  if (!source) {
    return {};
  }
  auto copyFields = [](Expression const& from) {
    // Node and count come from one allocation here, unlike adopt, which adds a count to a node
    // that already exists. Children are left out and filled in by the loop below.
    auto to = std::allocate_shared<Expression>(NodeAllocator());
    to->type = from.type;
    to->valueCategory = from.valueCategory;
    to->line = from.line;
    to->value = from.value;
    to->name = from.name;
    to->op = from.op;
    to->command = from.command;
    to->varType = from.varType;
    to->direction = from.direction;
    return to;
  };
  auto root = copyFields(*source);
  // Explicit work list: deep trees must not exhaust the stack.
  std::vector<std::pair<Expression const*, Expression*>> pending{{source.get(), root.get()}};
  while (!pending.empty()) {
    // Taken by value, because pop_back destroys the entry.
    auto [from, to] = pending.back();
    pending.pop_back();
    to->children.reserve(from->children.size());
    for (auto const& child : from->children) {
      if (!child) {
        // An empty child is copied as an empty one so that later children keep their positions.
        to->children.emplace_back();
        continue;
      }
      to->children.push_back(copyFields(*child));
      // These plain pointers stay valid while children grows, since they point at the nodes and
      // not at the vector's slots; the new parent already owns the copy.
      pending.emplace_back(child.get(), to->children.back().get());
    }
  }
  return root;
}

Expression* createValue(WavlParserContext* context, double value) {
  auto* node = makeNode(context, eVALUE);
  node->valueCategory = eRVALUE;
  node->value = value;
  return node;
}

// Shares the kind eVALUE with numbers; varType string tells them apart, and the text is held in
// name, not value. The text must not be null.
Expression* createString(WavlParserContext* context, char const* text) {
  auto* node = makeNode(context, eVALUE);
  node->valueCategory = eRVALUE;
  node->varType = VarType::string;
  node->name = text;
  return node;
}

Expression* createVariable(WavlParserContext* context, char const* text) {
  auto* node = makeNode(context, eVARIABLE);
  node->name = text;
  return node;
}

Expression* createVariableType(WavlParserContext* context, VarType type) {
  auto* node = makeNode(context, eVARIABLETYPE);
  node->varType = type;
  return node;
}

Expression* createOperator(WavlParserContext* context, Expression* left, Expression* right, EOperator op) {
  auto* node = makeNode(context, eOPERATOR);
  node->op = op;
  node->children.push_back(adopt(left));
  node->children.push_back(adopt(right));
  return node;
}

// For `x += 2` the result is assign(x', plus(x, 2)). The left node already belongs to the inner
// operator, so the assignment needs a second node as its target. left must not be null, as its
// fields are read here.
Expression* createAssignOperator(WavlParserContext* context, Expression* left, Expression* right, EOperator op) {
  // left is still readable below because inner keeps it alive. Children shared with the target
  // have two owners, so changing one of them shows on both sides of the assignment.
  Expression* inner = createOperator(context, left, right, op);
  auto target = std::make_unique<Expression>();
  target->type = left->type;
  target->valueCategory = left->valueCategory;
  target->line = left->line;
  target->value = left->value;
  target->name = left->name;
  target->children = left->children;  // the subtrees are shared, not duplicated
  target->op = left->op;
  target->command = left->command;
  target->varType = left->varType;
  target->direction = left->direction;
  return createOperator(context, target.release(), inner, EOperator::assign);
}

Expression* createListType(WavlParserContext* context, EOperationType kind, Expression* first, Expression* second) {
  auto* node = makeNode(context, kind);
  node->children.push_back(adopt(first));
  node->children.push_back(adopt(second));
  return node;
}

Expression* createArray(WavlParserContext* context, Expression* first, Expression* second) {
  return createListType(context, eARRAY, first, second);
}

// Items s1, s2, s3 give {s1, s2} first, then {s1, s2, s3} in the same node, which keeps its first
// line number. A null list starts a node whose first child is empty, so readers of a list must
// expect empty entries.
Expression* createOrAppendListType(WavlParserContext* context, EOperationType kind, Expression* list,
                                   Expression* item) {
  if (list != nullptr && list->type == kind) {
    list->children.push_back(adopt(item));
    return list;
  }
  return createListType(context, kind, list, item);
}

Expression* createOrAppendArgList(WavlParserContext* context, Expression* list, Expression* item) {
  return createOrAppendListType(context, eARGLIST, list, item);
}

Expression* createOrAppendDeclList(WavlParserContext* context, Expression* list, Expression* item) {
  return createOrAppendListType(context, eDECLLIST, list, item);
}

Expression* createOrAppendParamList(WavlParserContext* context, Expression* list, Expression* item) {
  return createOrAppendListType(context, ePARAMLIST, list, item);
}

Expression* createOrAppendStmtList(WavlParserContext* context, Expression* list, Expression* item) {
  return createOrAppendListType(context, eSTMTLIST, list, item);
}

// A call without arguments still has two children, the second one empty.
Expression* createFunctionCall(WavlParserContext* context, Expression* callee, Expression* arguments) {
  auto* node = createListType(context, eFUNCTIONCALL, callee, arguments);
  node->valueCategory = eRVALUE;
  return node;
}

// A head with children {name, params} gives a function with {head, params, body, return type}, and
// the head keeps {name}. With no parameter entry the body moves up to index 1, so only the last
// two positions, counted from the end, are fixed for body and return type.
Expression* createFunction(WavlParserContext* context, Expression* declarator, Expression* body,
                           Expression* returnType) {
  auto* node = makeNode(context, eFUNCTION);
  auto head = adopt(declarator);
  node->children.push_back(head);
  if (head) {
    for (std::size_t i = 1; i < head->children.size(); ++i) {
      node->children.push_back(std::move(head->children[i]));
    }
    // Removes the entries emptied by the moves. The size check matters: resize(1) on a head
    // without children would add an empty one.
    if (head->children.size() > 1) {
      head->children.resize(1);
    }
  }
  node->children.push_back(adopt(body));
  node->children.push_back(adopt(returnType));
  return node;
}

// Null entries are kept as empty children, so a position means the same whether or not an optional
// part was given.
Expression* createCommand(WavlParserContext* context, ECommandType command,
                          std::initializer_list<Expression*> nodes) {
  auto* node = makeNode(context, eCOMMAND);
  node->command = command;
  for (auto* child : nodes) {
    node->children.push_back(adopt(child));
  }
  return node;
}

Expression* createIf(WavlParserContext* context, Expression* condition, Expression* statement) {
  return createCommand(context, eIF, {condition, statement});
}

Expression* createIfElse(WavlParserContext* context, Expression* condition, Expression* thenStatement,
                         Expression* elseStatement) {
  return createCommand(context, eIFELSE, {condition, thenStatement, elseStatement});
}

Expression* createSwitch(WavlParserContext* context, Expression* expression, Expression* body) {
  return createCommand(context, eSWITCH, {expression, body});
}

Expression* createCase(WavlParserContext* context, Expression* value, Expression* statement) {
  return createCommand(context, eCASE, {value, statement});
}

Expression* createCondExpression(WavlParserContext* context, Expression* condition, Expression* ifTrue,
                                 Expression* ifFalse) {
  return createCommand(context, eCONDEXPR, {condition, ifTrue, ifFalse});
}

// The body is at index 3 even when init, condition or step is null.
Expression* createFor(WavlParserContext* context, Expression* init, Expression* condition, Expression* step,
                      Expression* body) {
  return createCommand(context, eFOR, {init, condition, step, body});
}

Expression* createWhile(WavlParserContext* context, Expression* condition, Expression* body) {
  return createCommand(context, eWHILE, {condition, body});
}

Expression* createRepeat(WavlParserContext* context, Expression* count, Expression* body) {
  return createCommand(context, eREPEAT, {count, body});
}

// The condition comes first, as in createWhile, though the loop runs its body before testing it.
Expression* createDoWhile(WavlParserContext* context, Expression* condition, Expression* body) {
  return createCommand(context, eDOWHILE, {condition, body});
}

// A declaration list passes the type on to each non-empty child, including nested lists, and keeps
// its own varType and line. Any other node takes the type itself, without its children being
// visited.
Expression* addVariableType(WavlParserContext* context, Expression* target, Expression* typeNode, bool nested) {
  // Only the outermost call owns the type node; the nested calls borrow it, so it is freed once,
  // after the last child has read it.
  std::unique_ptr<Expression> ownedType(nested ? nullptr : typeNode);
  if (typeNode == nullptr) {
    // Without a type node, a default one stands in and the targets get VarType::notype.
    ownedType = std::make_unique<Expression>();
    ownedType->type = eVARIABLETYPE;
    typeNode = ownedType.get();
  }
  if (target == nullptr) {
    target = makeNode(context, eVARIABLETYPE);
    target->line = 0;
  }
  if (target->type == eDECLLIST) {
    for (auto const& child : target->children) {
      if (child) {
        addVariableType(context, child.get(), typeNode, true);
      }
    }
  } else {
    target->varType = typeNode->varType;
    target->line = context->currentLineNumber();
  }
  return target;
}

}  // namespace tolva
