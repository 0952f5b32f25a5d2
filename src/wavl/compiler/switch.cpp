// Switch statements. A run-time switch stores the cycle count of its whole
// compare chain before running it, and every body starts by waiting for the
// trigger, so that each case body starts the same time after the dispatch.
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

using namespace results;

// Appends `node` behind the end of the chain that starts at `head`.
void link(std::shared_ptr<Node>& head, std::shared_ptr<Node> const& node) {
  if (!node) return;
  // The head is taken by reference: an empty chain gets the node as its new start, which the
  // caller then sees.
  if (!head) {
    head = node;
    return;
  }
  Node::last(head)->next = node;
}

}  // namespace

// Turns the label of a case into a result with one constant. Without a label the result holds no
// value, and evalCaseBody and evalSwitch take that as the default case.
std::shared_ptr<EvalResults> Compiler::evalCase(std::shared_ptr<Expression> const& statement,
                                                std::shared_ptr<Resources> const& scope) {
  auto result = std::make_shared<EvalResults>();
  auto const label = childOf(*statement, 0);
  auto const r = label ? evaluate(label, scope) : nullptr;
  if (!r) return result;
  // The kind must be exactly const_: a cvar is refused as a label, although the selector of the
  // switch may be one.
  if (r->values.size() != 1 || r->values.front().varType != VarType::const_) {
    BOOST_THROW_EXCEPTION(CompilerException(errMsg[ErrorMessageT::CaseNotConst]));
  }
  Value const v = r->values.front().value;
  int const i = v.toInt();
  if (v.toDouble() != static_cast<double>(i)) {
    warningMessage(ErrorMessages::format(ErrorMessageT::CaseRounded, v.toDouble(), i), -1);
  }
  // When the switch body is a statement list, evalCases catches this, reports it and goes on with
  // the next statement, so one bad label does not end the switch.
  if (i < 0) BOOST_THROW_EXCEPTION(CompilerException(ErrorMessages::format(ErrorMessageT::CaseNotNatural, i)));
  result->setValue(VarType::const_, v);
  return result;
}

// Evaluates one case with its body and appends it to the list. For a var selector each case is
// live, as the choice falls at run time. For a constant selector evalSwitch has turned trialRun
// on, and only a live body is evaluated with it off.
void Compiler::evalCaseBody(std::shared_ptr<Expression> const& statement, std::vector<Result>& cases,
                            std::shared_ptr<Resources> const& scope, Result const& selector) {
  auto c = evalCase(statement, scope);
  bool const hasValue = c->values.size() == 1;
  // A duplicate is reported once, against the first equal entry, but it is still evaluated and
  // appended below, so errors inside its body show up too.
  for (auto const& q : cases) {
    bool const qHasValue = q->values.size() == 1 && constLike(q->values.front().varType);
    if (hasValue && qHasValue && valueOf(*q).toInt() == valueOf(*c).toInt()) {
      error(ErrorMessageT::CaseRedefined, std::to_string(valueOf(*c).toInt()), statement->line);
      break;
    }
    if (!hasValue && q->values.empty()) {
      error(ErrorMessageT::DefaultCaseRedefined, {}, statement->line);
      break;
    }
  }
  bool live = true;
  if (selector->values.size() == 1 && constLike(selector->values.front().varType)) {
    // With selector 2 and the cases 1, 2 and default in this order, case 1 is not live, case 2 is
    // live and sets caseMatched, and the default then finds the flag set and is not live.
    if (hasValue) {
      live = valueOf(*c).toInt() == valueOf(*selector).toInt();
      if (live) scope->caseMatched = true;
    } else if (scope->caseMatched) {
      live = false;
    } else {
      scope->caseMatched = true;
    }
  }
  auto const bodyNode = childOf(*statement, 1);
  Result body;
  if (live) {
    bool const wasDry = scope->trialRun;
    scope->trialRun = false;
    try {
      body = evaluate(bodyNode, scope);
    } catch (...) {
      // The flag has to be restored here as well: evalCases may catch the exception and evaluate
      // the following cases in the same scope.
      scope->trialRun = wasDry;
      throw;
    }
    scope->trialRun = wasDry;
    if (body) {
      c->asmList.append(body->asmList);
      c->node = body->node;
    }
  } else {
    // The code and node of a body that is not live are dropped; only its returned flag is kept,
    // which evalSwitch needs inside a function definition.
    body = evaluate(bodyNode, scope);
  }
  if (body) c->returned = body->returned;
  cases.push_back(c);
}

// Groups the statements of the body by case: a case command opens a new entry, and the statements
// behind it add their code and nodes to the last entry. A body that is no list is handled as one
// single case.
std::vector<std::shared_ptr<EvalResults>> Compiler::evalCases(std::shared_ptr<Expression> const& body,
                                                              std::shared_ptr<Resources> const& scope,
                                                              Result const& selector) {
  std::vector<Result> cases;
  if (body->type != eSTMTLIST) {
    evalCaseBody(body, cases, scope, selector);
    return cases;
  }
  for (auto const& statement : body->children) {
    if (!statement) continue;
    if (statement->type == eCOMMAND && statement->command == eCASE) {
      try {
        evalCaseBody(statement, cases, scope, selector);
      } catch (CompilerException const& e) {
        errorMessage(e.what(), -1);
      }
      continue;
    }
    if (cases.empty()) {
      errorMessage(errMsg[ErrorMessageT::StatementBeforeCase], -1);
      break;
    }
    auto const r = evaluate(statement, scope);
    if (!r) continue;
    auto& last = cases.back();
    last->asmList.append(r->asmList);
    link(last->node, r->node);
    last->returned = last->returned && r->returned;
  }
  return cases;
}

// A var selector produces a compare chain and the code of all cases. A constant selector is
// decided here, and only the code of the chosen case goes into the result.
std::shared_ptr<EvalResults> Compiler::evalSwitch(std::shared_ptr<Expression> const& node,
                                                  std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const inner = scope->createSubScope("switch");
  auto const selector = evaluate(childOf(*node, 0), inner);
  if (!selector) {
    error(ErrorMessageT::ExpectsVarOrConst, "switch");
    return result;
  }
  result->text = "switch (" + selector->text + ")";
  VarType const kind = kindOf(*selector);
  if (kind != VarType::var && !constLike(kind)) {
    error(ErrorMessageT::ExpectsVarOrConst, "switch");
    return result;
  }
  auto const body = childOf(*node, 1);
  if (kind == VarType::var) {
    // Set before evalCases runs, because the case bodies are evaluated in this scope.
    inner->setState(Resources::Branch);
    if (!body) {
      warningMessage(errMsg[ErrorMessageT::SwitchWithoutCases], -1);
      return result;
    }
    auto const cases = evalCases(body, inner, selector);
    result->asmList.append(selector->asmList);
    auto branch = asmCommands->asmBranchNode();
    result->node = branch.node;
    // Assumed until a default case turns up in the loop below; with one, some body runs whatever
    // the selector holds.
    result->node->branchMaySkipAllBodies = true;
    result->asmList.append(branch);
    AsmRegister const count(Resources::getRegisterNumber());
    int const perCase = Assembler::getCycles(Assembler::brz) + Assembler::getCycles(Assembler::addi);
    // Counts one addi and brz pair for each entry, a default included, plus one more pair, less 4.
    // If a pair took 4 cycles, three entries would give (3 + 1) * 4 - 4 = 12. A change to the
    // instructions of the chain has to be matched here.
    int const cycles = (static_cast<int>(cases.size()) + 1) * perCase - 4;
    AsmList dispatch;
    dispatch.append(asmCommands->addi(count, AsmRegister(0), Immediate(cycles)));
    dispatch.append(asmCommands->suser(count, AsmCommands::Address{26}));
    // Starts true because each labelled case is combined into it with a logical and. The default
    // is combined last, so a switch without one does not count as returning.
    result->returned = true;
    std::string const end = Resources::newLabel("end");
    int const waitBit = asmCommands->toInt32(inner->readConst("AWG_WAIT_TRIGGER", eINOUT).value);
    AsmRegister const selectorReg = selector->values.front().reg;
    AsmList bodies;
    AsmList fallback;
    bool defaultReturns = false;
    auto waitAndRun = [&](AsmList& into, Result const& c) {
      AsmRegister const wait(Resources::getRegisterNumber());
      into.append(asmCommands->addi(wait, AsmRegister(0), Immediate(waitBit)));
      into.append(asmCommands->wtrig(wait, wait));
      into.append(c->asmList);
      // The jump to the end label keeps control from running on into the next body: cases do not
      // fall through.
      into.append(asmCommands->br(end, true));
      result->node->branches.push_back(c->node);
    };
    for (auto const& c : cases) {
      if (c->values.size() == 1) {
        AsmRegister const t(Resources::getRegisterNumber());
        std::string const label = Resources::newLabel("case");
        int const k = asmCommands->toInt32(valueOf(*c));
        // The compare adds the negated label to the selector and branches on zero. For case 3 a
        // selector of 3 gives 0 and jumps, while 5 gives 2 and goes on to the next pair. Negating
        // in unsigned arithmetic avoids signed overflow.
        dispatch.append(
            asmCommands->addi(t, selectorReg, Immediate(static_cast<int>(0u - static_cast<std::uint32_t>(k)))));
        dispatch.append(asmCommands->brz(t, label, false));
        bodies.append(asmCommands->asmLabel(label));
        waitAndRun(bodies, c);
        result->returned = result->returned && c->returned;
      } else {
        result->node->branchMaySkipAllBodies = false;
        waitAndRun(fallback, c);
        defaultReturns = c->returned;
      }
    }
    dispatch.append(asmCommands->nop());
    std::string defaultLabel;
    // The list cannot be empty when there is a default, since waitAndRun adds the wait and the
    // jump even for an empty body.
    if (!fallback.empty()) {
      defaultLabel = Resources::newLabel("default");
      dispatch.append(asmCommands->br(defaultLabel, false));
    } else {
      dispatch.append(asmCommands->br(end, false));
    }
    dispatch.append(bodies);
    if (!fallback.empty()) {
      dispatch.append(asmCommands->asmLabel(defaultLabel));
      dispatch.append(fallback);
    }
    dispatch.append(asmCommands->asmLabel(end));
    result->asmList.append(dispatch);
    result->returned = result->returned && defaultReturns;
    return result;
  }

  // Has to be on before evalCases, so that the bodies that are not chosen are evaluated as a
  // trial; evalCaseBody lifts it for a live one.
  inner->trialRun = true;
  if (!body) {
    warningMessage(errMsg[ErrorMessageT::SwitchWithoutCases], -1);
    return result;
  }
  auto const cases = evalCases(body, inner, selector);
  inner->trialRun = false;
  // Inside a function definition the flag ends up true only if every case returns and a default
  // exists, whichever case is chosen. Elsewhere it stays false through the loop, and only the
  // chosen case can set it.
  result->returned = inFunctionDefinition;
  Result match;
  Result fallback;
  bool defaultReturns = false;
  for (auto const& c : cases) {
    if (c->values.size() == 1) {
      result->returned = result->returned && c->returned;
      if (valueOf(*c) == valueOf(*selector)) match = c;
    } else {
      fallback = c;
      defaultReturns = c->returned;
    }
  }
  auto const chosen = match ? match : fallback;
  // No label matched and there is no default: the result carries no code.
  if (!chosen) {
    if (inFunctionDefinition) result->returned = result->returned && defaultReturns;
    return result;
  }
  result->asmList.append(chosen->asmList);
  if (chosen->returned) {
    // The return value is read from the inner scope, as that is where the bodies were evaluated.
    result->setValue(VarType::const_, inner->getReturnValue());
    if (!inFunctionDefinition) {
      result->returned = true;
      return result;
    }
  }
  result->node = chosen->node;
  if (inFunctionDefinition) result->returned = result->returned && defaultReturns;
  return result;
}

}  // namespace tolva
