// Evaluation of the syntax tree: the dispatch by node kind, statement and
// declaration lists, literal values, and the dispatch of operators and
// commands to their evaluators.
#include <algorithm>
#include <array>
#include <charconv>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/utils/huge_pages.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

using namespace results;

// Statement lists with at least this many children reserve their room up front.
constexpr std::size_t longList = 256;
constexpr std::size_t entriesPerStatement = 8;
// Caps the number of statements counted, not the entries: the largest reservation is 262144 * 8 =
// 2097152 entries.
constexpr std::size_t maxReserved = std::size_t{1} << 18;

}  // namespace

// The entry point for nested evaluation and the place where depth and cancel requests are checked.
// Null means a missing node, a cancelled evaluation or a node kind that has no result, so callers
// must test for it. Statement and declaration lists reach some evaluators directly, without
// passing through here; those steps neither add to the depth nor ask for a cancel.
std::shared_ptr<EvalResults> Compiler::evaluate(std::shared_ptr<Expression> const& node,
                                                std::shared_ptr<Resources> scope) {
  if (!node) return nullptr;
  // Counts the calls that are open at the same time, not the total, so long programs are fine and
  // only deep nesting is refused. The 500th nested call throws, which leaves 499 as the deepest
  // that goes through.
  if (++evalDepth >= maxEvalDepth) {
    BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: Recursion depth limit (" +
                                            std::to_string(maxEvalDepth) +
                                            ") exceeded during program evaluation"));
  }
  // The flag latches: after the first request each further call returns null without asking the
  // callback again, and the whole evaluation unwinds quickly. This early exit has to undo the
  // increment above itself.
  if (evaluationCancelled || cancelRequested()) {
    evaluationCancelled = true;
    --evalDepth;
    return nullptr;
  }
  // Messages reported with a negative line use this one. It is not restored after the children, so
  // a caller that reports something after evaluating them passes the line explicitly if it must be
  // its own.
  setLineNr(node->line);
  auto result = dispatch(node, scope);
  --evalDepth;
  return result;
}

// The switch has no default, so a compiler can warn when a node type is added but not handled
// here. A node type that is listed but must not be evaluated throws instead of falling through.
std::shared_ptr<EvalResults> Compiler::dispatch(std::shared_ptr<Expression> const& node,
                                                std::shared_ptr<Resources> const& scope) {
  switch (node->type) {
    case eVARIABLE:
      return evalVariable(node, scope);
    case eOPERATOR:
      return evalOperation(node, scope);
    case eARRAY:
      return evalArray(node, scope);
    case eDECLLIST:
      return evalDeclList(node, scope);
    case eSTMTLIST:
      return evalStmtList(node, scope);
    case eVALUE:
      return evalValue(node);
    case eLABEL: {
      auto result = std::make_shared<EvalResults>();
      if (!node->children.empty() && node->children.front()) {
        result->addAssembler(asmCommands->asmLabel(node->children.front()->name));
      }
      return result;
    }
    // A bare type yields no result, which callers see just like a missing node.
    case eVARIABLETYPE:
      return nullptr;
    case eCOMMAND:
      return evalCommand(node, scope);
    case eFUNCTION:
      return evalFunction(node, scope);
    case eFUNCTIONCALL:
      return evalFunctionCall(node, scope);
    case eARGLIST:
      return evalArgList(node, scope);
    case ePARAMLIST:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " + str(node->type) +
                                              " should never need to be evaluated."));
  }
  TOLVA_UNREACHABLE("a node holds one of the operation types");
}

// Narrower than dispatch(): kinds that make no sense as a statement, such as a bare literal, end
// the compilation with an exception. It sets the line itself, since it does not come through
// evaluate(). A null node gives null, which stops the list.
std::shared_ptr<EvalResults> Compiler::evalStmt(std::shared_ptr<Expression> const& node,
                                                std::shared_ptr<Resources> scope) {
  if (!node) return nullptr;
  setLineNr(node->line);
  switch (node->type) {
    case eVARIABLE:
      return evalVariable(node, scope);
    case eOPERATOR:
      return evalOperation(node, scope);
    case eDECLLIST:
      return evalDeclList(node, scope);
    case eSTMTLIST:
      return evalStmtList(node, scope);
    case eCOMMAND:
    case eFUNCTION:
    case eFUNCTIONCALL:
      return dispatch(node, scope);
    case eARRAY:
    case eARGLIST:
    case ePARAMLIST:
    case eLABEL:
    case eVARIABLETYPE:
    case eVALUE:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " + str(node->type) +
                                              " should never appear in a statement list."));
  }
  TOLVA_UNREACHABLE("a node holds one of the operation types");
}

// Joins the code, values, text and nodes of the statements in order. All statements get the same
// `scope`, so opening a scope for a block is the caller's task, as evalIf does for its body. The
// list ends early on a null result, keeping what was gathered so far, or on a statement that
// returns.
std::shared_ptr<EvalResults> Compiler::evalStmtList(std::shared_ptr<Expression> const& node,
                                                    std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  // A long list (a whole program, typically) takes room for a few entries a
  // statement up front, so that its entries are not moved again and again as
  // it grows; room it does not fill is never touched. Control flow gives five
  // entries a statement and more, so the room is eight: the list then keeps
  // its place up to the end, with the few entries of an enclosing list and
  // the frame put in front of it. Such room is megabytes, often fresh memory
  // on every compilation: huge pages make it with few faults.
  if (node->children.size() >= longList) {
    auto& entries = result->asmList.entries();
    // A list of 300 statements reserves 300 * 8 = 2400 entries. This must happen before the first
    // append, while there is nothing to move.
    entries.reserve(std::min(node->children.size(), maxReserved) * entriesPerStatement);
    detail::adviseHugePages(entries.data(), entries.capacity() * sizeof(AsmList::Asm));
  }
  std::shared_ptr<Node> last;
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    auto const& child = node->children[i];
    auto r = evalStmt(child, scope);
    // A cancelled evaluation also yields null, and then the list is not broken, so no warning is
    // given.
    if (!r) {
      if (!evaluationCancelled)
        warningMessage(ErrorMessages::format(ErrorMessageT::BrokenOrEmptyList, "statement"), -1);
      return result;
    }
    // Only the code is moved out of `r`; its values, text and node are still read below.
    result->asmList.append(std::move(r->asmList));
    result->values.insert(result->values.end(), r->values.begin(), r->values.end());
    if (r->returned) {
      // The warning is limited to a return statement that is itself in this list and has something
      // after it. An if-else that returns on both sides ends the list too, but silently.
      if (child && child->command == eRETURN && i + 1 < node->children.size()) {
        int const line = node->children[i + 1] ? node->children[i + 1]->line : -1;
        warningMessage(errMsg[ErrorMessageT::UnreachableCommand], line < 0 ? -1 : line);
      }
      // The last value of the returning statement becomes the return value; a return without one
      // stores an empty Value.
      scope->setReturnValue(r->values.empty() ? Value() : r->values.back().value);
      result->returned = true;
      return result;
    }
    if (i > 0) result->text += ", ";
    result->text += r->text;
    if (r->node) {
      if (!result->node) {
        result->node = r->node;
      } else {
        // The chain's end is kept, so that long lists link in linear time.
        if (!last) last = Node::last(result->node);
        // Starting from the kept end, this walk is normally a single step, and it still finds the
        // true end if nodes were attached behind it in the meantime.
        last = Node::last(last);
        last->next = r->node;
      }
      // One statement can bring a whole chain, as a constant if does when it passes on its body's
      // nodes, so the new end is searched from `r->node` and not taken to be that node.
      last = Node::last(r->node);
    }
  }
  return result;
}

// Accepts only variables and operations, such as the two parts of `a, b = 2`. Any other child, or
// a null one, leaves `r` null and stops the list with a warning, while the declarations before it
// stay in the result.
std::shared_ptr<EvalResults> Compiler::evalDeclList(std::shared_ptr<Expression> const& node,
                                                    std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    auto const& child = node->children[i];
    std::shared_ptr<EvalResults> r;
    if (child && child->type == eVARIABLE) {
      r = evalVariable(child, scope);
    } else if (child && child->type == eOPERATOR) {
      r = evalOperation(child, scope);
    }
    if (!r) {
      warningMessage(ErrorMessages::format(ErrorMessageT::BrokenOrEmptyList, "declaration"), -1);
      return result;
    }
    result->asmList.append(std::move(r->asmList));
    result->values.insert(result->values.end(), r->values.begin(), r->values.end());
    if (r->returned) result->returned = true;
    if (i > 0) result->text += ", ";
    result->text += r->text;
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalValue(std::shared_ptr<Expression> const& node) {
  auto result = std::make_shared<EvalResults>();
  if (node->varType == VarType::string) {
    std::string text = node->name;
    if (!text.empty() && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
      // A pair of equal quotes is cut off: a five-character name such as "abc" in quotes keeps the
      // three in the middle. A name that is one lone quote passes the test as both its own front
      // and back, and gives an empty text. Unequal quotes stay as they are.
      text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    }
    result->setValue(VarType::string, Value(text));
    result->text = text;
    return result;
  }
  // The value keeps its full precision; only the text is shortened, for example 0.123456 to
  // 0.12346 and 1234567 to 1.2346e+06.
  result->setValue(node->value);
  // The text a stream with precision 5 gives ("%.5g"), without a stream.
  std::array<char, 32> text{};
  auto const written = std::to_chars(text.data(), text.data() + text.size(), node->value,
                                     std::chars_format::general, 5);
  // to_chars writes no terminator, so the end pointer sets the length. Five digits with sign,
  // point and exponent take far fewer than 32 characters, so the buffer cannot run out.
  result->text.assign(text.data(), written.ptr);
  return result;
}


// Evaluates both operands first and then hands them to the evaluator of the operator. This holds
// for && and || as well: the right operand is evaluated whatever the left one gives.
std::shared_ptr<EvalResults> Compiler::evalOperation(std::shared_ptr<Expression> const& node,
                                                     std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  if (!node) {
    error(ErrorMessageT::EmptyOperation);
    return result;
  }
  if (node->type != eOPERATOR) {
    error(ErrorMessageT::InvalidOperationType, {}, node->line);
    return result;
  }
  auto child = [&](std::size_t i) { return i < node->children.size() ? node->children[i] : nullptr; };
  if (node->varType != VarType::notype && node->op == EOperator::assign && child(0)) {
    // In a declaration with an initial value the type sits on the assignment node. It must be on
    // the variable before that child is evaluated below. The change is made in the tree itself and
    // remains there when the node is evaluated again.
    child(0)->varType = node->varType;
  }
  auto left = child(0) ? evaluate(child(0), scope) : nullptr;
  // An absent operand becomes an empty result, so the evaluators get two valid pointers even for
  // ++ and --, which have one operand.
  if (!left) left = std::make_shared<EvalResults>();
  auto right = child(1) ? evaluate(child(1), scope) : nullptr;
  if (!right) right = std::make_shared<EvalResults>();
  try {
    // Checks that the two types may be combined at all; an exception here becomes an error at the
    // operator's line. The value set is kept only on the paths that end without an evaluator,
    // since the others return a result of their own.
    result->setValue(combine(kindOf(*left), kindOf(*right)));
  } catch (VarTypeException const& e) {
    errorMessage(e.what(), node->line);
    return std::make_shared<EvalResults>();
  }
  // Replaces whatever text the evaluator left. An evaluator may return one of its operands, so `r`
  // can be `left` or `right`; the new text is a complete string by then and does not suffer from
  // the overwrite. `r` must not be null.
  auto compose = [&](std::shared_ptr<EvalResults> r, std::string const& text) {
    r->text = text;
    return r;
  };
  auto const binary = [&](std::shared_ptr<EvalResults> r, char const* symbol) {
    return compose(std::move(r), left->text + " " + symbol + " " + right->text);
  };
  switch (node->op) {
    case EOperator::plus:
      return binary(evalPlus(left, right, scope), "+");
    case EOperator::minus:
      return binary(evalMinus(left, right, scope), "-");
    case EOperator::multiply:
      return binary(evalMult(left, right, scope), "*");
    case EOperator::divide:
      return binary(evalDiv(left, right), "/");
    case EOperator::modulo:
      return binary(evalMod(left, right), "%");
    case EOperator::rightShift:
      return binary(evalShift(left, right, scope, true), ">>");
    case EOperator::leftShift:
      return binary(evalShift(left, right, scope, false), "<<");
    case EOperator::greater:
      return binary(evalGreater(left, right, scope), ">");
    case EOperator::less:
      return binary(evalLower(left, right, scope), "<");
    case EOperator::lessEqual:
      // There is no evaluator for <=, >= or !=: each is the inverse of its opposite. For 3 <= 5,
      // evalGreater gives false and invertBool turns that same result into true.
      return binary(invertBool(evalGreater(left, right, scope), scope), "<=");
    case EOperator::greaterEqual:
      return binary(invertBool(evalLower(left, right, scope), scope), ">=");
    case EOperator::equal:
      return binary(evalEqual(left, right, scope), "==");
    case EOperator::notEqual:
      return binary(invertBool(evalEqual(left, right, scope), scope), "!=");
    case EOperator::bitAnd:
      return binary(evalAnd(left, right, scope), "&");
    case EOperator::bitOr:
      return binary(evalOr(left, right, scope), "|");
    case EOperator::logicalAnd:
      return binary(evalLogAnd(left, right, scope), "&&");
    case EOperator::logicalOr:
      return binary(evalLogOr(left, right, scope), "||");
    case EOperator::increment:
      // With one operand present, the other text is empty, so joining them works for either
      // position: both `i++` and `++i` get the text "i++".
      return compose(evalInc(left, right, scope), left->text + right->text + "++");
    case EOperator::decrement:
      return compose(evalDec(left, right, scope), left->text + right->text + "--");
    case EOperator::assign:
      return compose(evalAssign(left, right, node, scope), left->text + " = " + right->text);
    case EOperator::bitXor:
      error(ErrorMessageT::XorUnsupported);
      return result;
    case EOperator::none:
      error(ErrorMessageT::OperationWithoutOperator, {}, node->line);
      return result;
  }
  // Reached only by an operator value that no case above names. One that lies beyond `none` passes
  // with the combined type as its result; any other ends the compilation.
  if (static_cast<std::int32_t>(node->op) > static_cast<std::int32_t>(EOperator::none)) return result;
  BOOST_THROW_EXCEPTION(
      CompilerException("Internal compiler error: operator " + str(node->op) + " cannot be compiled yet."));
}


// Unsupported or missing commands record an error and return a result that is empty but not null,
// so the statement list carries on and later statements can report their errors in the same run.
std::shared_ptr<EvalResults> Compiler::evalCommand(std::shared_ptr<Expression> const& node,
                                                   std::shared_ptr<Resources> scope) {
  auto result = empty();
  switch (node->command) {
    case eCASE:
      // Unlike continue and break, a case that arrives here ends the compilation with an
      // exception.
      BOOST_THROW_EXCEPTION(CompilerException(errMsg[ErrorMessageT::CaseOutsideSwitch]));
    case eCONTINUE:
      error(ErrorMessageT::StatementUnsupported, "continue", node->line);
      return result;
    case eBREAK:
      error(ErrorMessageT::StatementUnsupported, "break", node->line);
      return result;
    case eNEG:
      return evalNeg(node, scope);
    case ePOS:
      return evalPos(node, scope);
    case eINV:
      return evalInv(node, scope);
    case eNOT:
      return evalNot(node, scope);
    case eNOCMD:
      error(ErrorMessageT::ExpectedCommand);
      return result;
    case eIF:
      return evalIf(node, scope);
    case eIFELSE:
      return evalIfElse(node, scope);
    case eCONDEXPR:
      return evalCondExpression(node, scope);
    case eSWITCH:
      return evalSwitch(node, scope);
    case eFOR:
      return evalFor(node, scope);
    case eWHILE:
      return evalWhile(node, scope);
    case eDOWHILE:
      return evalDoWhile(node, scope);
    case eREPEAT:
      return evalRepeat(node, scope);
    case eRETURN:
      return evalReturn(node, scope);
  }
  TOLVA_UNREACHABLE("a command node holds one of the commands");
}

}  // namespace tolva
