// If statements and the conditional expression: a condition held in a
// register branches at run time; a compile-time condition keeps only the
// live branch.
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

using namespace results;

}  // namespace

// Short of an exception, every outcome gives a non-null result, so after a failed or skipped if
// the enclosing statement list goes on; only null would stop it. With a register condition,
// `returned` is not taken from the body, because the path around the body still reaches the code
// that follows.
std::shared_ptr<EvalResults> Compiler::evalIf(std::shared_ptr<Expression> const& node,
                                              std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  std::string const end = Resources::newLabel("end");
  auto const c0 = childOf(*node, 0);
  auto const cond = evaluate(c0, scope->createSubScope("if-args"));
  if (!cond) {
    error(ErrorMessageT::ExpectsVarOrConst, "if");
    return result;
  }
  result->text = "if (" + cond->text + ")";
  auto const inner = scope->createSubScope("if");
  // Evaluating the children moves the current line and nothing sets it back, so the condition's
  // own line is kept here for the error at the end.
  int const conditionLine = c0 ? c0->line : -1;
  VarType const kind = kindOf(*cond);
  if (kind == VarType::var) {
    appendCode(result->asmList, cond);
    auto branch = asmCommands->asmBranchNode();
    result->node = branch.node;
    // With no else body there is a path that runs none of the branches, and the node has to record
    // that.
    result->node->branchMaySkipAllBodies = true;
    result->asmList.append(branch);
    result->asmList.append(jumpIfZero(cond, end));
    result->asmList.append(asmCommands->asmLabel(Resources::newLabel("if")));
    inner->setState(Resources::Branch);
    auto const body = evaluate(childOf(*node, 1), inner->createSubScope("if-body"));
    if (body) {
      appendCode(result->asmList, body);
      // The body's code joins this flat list, while its node chain hangs below the branch node
      // instead of following it. A body that made no nodes still adds a null entry.
      result->node->branches.push_back(body->node);
    }
    result->asmList.append(asmCommands->asmLabel(end));
  } else if (constLike(kind)) {
    // A false constant condition leaves the body unseen, messages and all.
    if (valueOf(*cond).toInt() == 0) return result;
    // The condition is known to be non-zero, so the body needs no label, jump or branch node, and
    // the scope is not put into the Branch state. The body's nodes and `returned` become those of
    // the whole statement: a return inside `if (1)` also ends the enclosing list.
    auto const body = evaluate(childOf(*node, 1), inner);
    if (body) {
      appendCode(result->asmList, body);
      result->setValue(VarType::const_, valueOf(*body));
      result->node = body->node;
      result->returned = body->returned;
    }
  } else {
    error(ErrorMessageT::ExpectsVarOrConst, "if", conditionLine);
  }
  return result;
}

// For a register condition the code is laid out as condition, branch entry, jump to the else label
// if zero, if label, first body, jump to the end, else label, second body, end label. Both labels
// that the jumps name are placed even when a body is missing.
std::shared_ptr<EvalResults> Compiler::evalIfElse(std::shared_ptr<Expression> const& node,
                                                  std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const c0 = childOf(*node, 0);
  auto const cond = evaluate(c0, scope->createSubScope("if-args"));
  if (!cond) {
    error(ErrorMessageT::ExpectsVarOrConst, "if");
    return result;
  }
  result->text = "if (" + cond->text + ")";
  int const conditionLine = c0 ? c0->line : -1;
  VarType const kind = kindOf(*cond);
  if (kind == VarType::var) {
    appendCode(result->asmList, cond);
    std::string const ifLabel = Resources::newLabel("if");
    std::string const elseLabel = Resources::newLabel("else");
    std::string const end = Resources::newLabel("end");
    auto branch = asmCommands->asmBranchNode();
    result->node = branch.node;
    result->asmList.append(branch);
    result->asmList.append(jumpIfZero(cond, elseLabel));
    auto const onTrue = scope->createSubScope("if-true");
    onTrue->setState(Resources::Branch);
    // Both bodies are evaluated before either is attached. By the time the layout is written, the
    // current line is therefore one left behind by the bodies, not that of the condition.
    auto const thenBody = evaluate(childOf(*node, 1), onTrue->createSubScope("if-true-body"));
    auto const onFalse = scope->createSubScope("if-false");
    onFalse->setState(Resources::Branch);
    auto const elseBody = evaluate(childOf(*node, 2), onFalse->createSubScope("if-false-body"));
    result->asmList.append(asmCommands->asmLabel(ifLabel));
    // Called for the first body and then the second, so `branches` keeps that order. A missing
    // body gets no entry; the flag says instead that a path can pass without running one.
    auto attach = [&](Result const& body) {
      if (body) {
        appendCode(result->asmList, body);
        result->node->branches.push_back(body->node);
      } else {
        result->node->branchMaySkipAllBodies = true;
      }
    };
    attach(thenBody);
    // The jump over the else body belongs to the condition's line.
    asmCommands->line = conditionLine;
    result->asmList.append(asmCommands->br(end, false));
    result->asmList.append(asmCommands->asmLabel(elseLabel));
    attach(elseBody);
    result->asmList.append(asmCommands->asmLabel(end));
    // The statement returns only if both paths do. After `if (a) return 1; else x = 2;` with `a`
    // in a register, the following statements can still be reached.
    if (thenBody && elseBody) result->returned = thenBody->returned && elseBody->returned;
  } else if (constLike(kind)) {
    // The dead branch is still checked, without effect on compile-time
    // variables; only the live one gives code.
    bool const taken = valueOf(*cond).toInt() != 0;
    // The flag must cover the dead branch alone. For `if (1) x = 2; else x = 3;` the assignment of
    // 3 is evaluated first, under the flag; then the flag is cleared and the assignment of 2 takes
    // effect.
    scope->trialRun = true;
    Result dead;
    Result live;
    try {
      dead = taken ? evaluate(childOf(*node, 2), scope->createSubScope("if-false"))
                   : evaluate(childOf(*node, 1), scope->createSubScope("if-true"));
    } catch (...) {
      // An exception, such as the one for the depth limit, can pass through here, and without this
      // reset the scope would stay in its trial state.
      scope->trialRun = false;
      throw;
    }
    scope->trialRun = false;
    live = taken ? evaluate(childOf(*node, 1), scope->createSubScope("if-true"))
                 : evaluate(childOf(*node, 2), scope->createSubScope("if-false"));
    if (live) {
      appendCode(result->asmList, live);
      result->setValue(VarType::const_, valueOf(*live));
      result->returned = live->returned;
      result->node = live->node;
    }
    // This replaces the value set just above. While a definition is checked, the live branch does
    // not decide alone: unless both branches return, the statements after the if are still
    // evaluated and checked.
    if (inFunctionDefinition) result->returned = live && dead && live->returned && dead->returned;
  } else {
    error(ErrorMessageT::ExpectsVarOrConst, "if", conditionLine);
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalCondExpression(std::shared_ptr<Expression> const& node,
                                                          std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const cond = evaluate(childOf(*node, 0), scope);
  VarType const kind = cond ? kindOf(*cond) : VarType::notype;
  if (kind != VarType::var && !constLike(kind)) {
    errorMessage(errMsg[ErrorMessageT::ConditionArgumentType], -1);
    return result;
  }
  auto textOf = [](Result const& r) { return r ? r->text : std::string(); };
  if (kind == VarType::var) {
    std::string const elseLabel = Resources::newLabel("else");
    std::string const end = Resources::newLabel("end");
    appendCode(result->asmList, cond);
    auto branch = asmCommands->asmBranchNode();
    result->node = branch.node;
    result->asmList.append(branch);
    result->asmList.append(jumpIfZero(cond, elseLabel));
    auto const onTrue = evaluate(childOf(*node, 1), scope->createSubScope("if"));
    auto const onFalse = evaluate(childOf(*node, 2), scope->createSubScope("else"));
    // One register serves both paths: each operand is moved into it on its own side of the jump,
    // so later code reads the same register whichever path ran.
    AsmRegister const r(Resources::getRegisterNumber());
    result->setValue(VarType::var, VarSubType::none, Value(), r);
    // Moves an operand into r; false when it cannot be moved.
    auto move = [&](Result const& operand) {
      if (!operand) return true;
      VarType const k = kindOf(*operand);
      if (k == VarType::var) {
        appendCode(result->asmList, operand);
        // Adding 0 makes this a plain copy. The constant case uses the same instruction, with
        // register 0 as the source and the constant as the immediate.
        result->asmList.append(asmCommands->addi(r, regOf(*operand), Immediate(0)));
      } else if (constLike(k)) {
        result->asmList.append(asmCommands->addi(r, AsmRegister(0), Immediate(asmCommands->toInt32(valueOf(*operand)))));
      } else {
        error(ErrorMessageT::ModifyDependsOnVar, str(k));
        return false;
      }
      return true;
    };
    // A fresh result replaces the half-built one, which already holds a jump to a label that would
    // now never be placed.
    if (!move(onTrue)) return std::make_shared<EvalResults>();
    result->asmList.append(asmCommands->br(end, false));
    result->asmList.append(asmCommands->asmLabel(elseLabel));
    if (!move(onFalse)) return std::make_shared<EvalResults>();
    result->asmList.append(asmCommands->asmLabel(end));
    result->text = "(" + cond->text + ") ? " + textOf(onTrue) + " : " + textOf(onFalse);
    return result;
  }
  bool const taken = valueOf(*cond).toInt() != 0;
  Result onTrue;
  Result onFalse;
  // Both operands are evaluated, so both can report messages and supply text, but only the live
  // one gives the value. It comes second in either order: for `0 ? a : 5`, `a` is evaluated first,
  // then 5 becomes the result.
  if (taken) {
    onFalse = evaluate(childOf(*node, 2), scope->createSubScope("else"));
    onTrue = evaluate(childOf(*node, 1), scope->createSubScope("if"));
  } else {
    onTrue = evaluate(childOf(*node, 1), scope->createSubScope("if"));
    onFalse = evaluate(childOf(*node, 2), scope->createSubScope("else"));
  }
  auto const live = taken ? onTrue : onFalse;
  if (!live) return result;
  // Only an operand with exactly one value keeps its type. None or several give a result of type
  // notype.
  if (live->values.empty()) {
    result->setValue(VarType::notype, Value());
  } else if (live->values.size() > 1) {
    result->setValue(VarType::notype, valueOf(*live));
  } else if (kindOf(*live) == VarType::var) {
    appendCode(result->asmList, live);
    // The copy gives the result a register of its own, so in `1 ? a : b` the result does not share
    // the register that holds `a`.
    AsmRegister const r(Resources::getRegisterNumber());
    result->setValue(VarType::var, r);
    result->asmList.append(asmCommands->addi(r, regOf(*live), Immediate(0)));
  } else {
    result->setValue(live->values.front());
  }
  result->text = "(" + cond->text + ") ? " + textOf(onTrue) + " : " + textOf(onFalse);
  return result;
}

}  // namespace tolva
