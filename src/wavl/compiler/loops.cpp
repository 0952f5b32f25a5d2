// Loops. A loop driven by a compile-time value is unrolled: its body is
// evaluated once per pass and the copies follow each other without a branch.
// A pass that only repeats errors reported before ends the unrolling.
// Any other loop runs in registers: labels, a conditional branch (or a
// counting register for repeat) and one loop placeholder for the prefetch
// planner, under which the chains of its condition and its body hang.
#include <iterator>

#include "base/utils/numeric.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

using namespace results;

bool compileTime(Result const& r) { return r && kindOf(*r) == VarType::cvar; }

// The truth of a compile-time condition: while truncates to an integer,
// for and do-while compare the real value with zero. A condition that lost
// its value ends the loop.
bool holdsAsInt(Result const& r) { return r && !r->values.empty() && valueOf(*r).toInt() != 0; }
bool holdsAsReal(Result const& r) { return r && !r->values.empty() && !floatEqual(valueOf(*r).toDouble(), 0.0); }

// Puts the chain of a condition, count, initialiser or update into the
// loop's body chain; the chain takes the id of the entry it follows.
void loopArgNodeAppend(std::shared_ptr<Node> const& loop, std::shared_ptr<Node> const& arg) {
  if (!loop || !arg) return;
  if (!loop->loop) {
    loop->loop = arg;
    arg->asmId = loop->asmId;
    return;
  }
  auto const last = Node::last(loop->loop);
  arg->asmId = last->asmId;
  last->next = arg;
}

void loopBodyNodeAppend(std::shared_ptr<Node> const& loop, std::shared_ptr<Node> const& body) {
  if (!loop || !body) return;
  if (!loop->loop) {
    loop->loop = body;
    return;
  }
  Node::last(loop->loop)->next = body;
}

// Collects the copies of an unrolled loop into its result: their code in
// order, their placeholder chains joined into one.
class Unrolling {
 public:
  explicit Unrolling(EvalResults& result) : result_(result) {}

  // Appends one copy (its code too unless that is in place already); true
  // when the copy returned and the loop ends. The copy's code is moved out.
  bool add(Result const& copy, bool withCode = true) {
    last_ = copy;
    ++copies_;
    if (!copy) return false;
    if (withCode) {
      auto& code = copy->asmList.entries();
      auto& entries = result_.asmList.entries();
      entries.insert(entries.end(), std::make_move_iterator(code.begin()), std::make_move_iterator(code.end()));
      code.clear();
    }
    if (copy->node) {
      if (!head_) {
        head_ = copy->node;
      } else {
        Node::last(tail_)->next = copy->node;
      }
      tail_ = copy->node;
    }
    if (copy->returned) {
      result_.setValue(valueOf(*copy));
      return true;
    }
    return false;
  }

  // The loop ended normally (not stopped by an error).
  void finish() {
    if (copies_ == 0) return;
    result_.node = head_;
    result_.returned = last_ && last_->returned;
  }


 private:
  EvalResults& result_;
  Result last_;
  std::shared_ptr<Node> head_;
  std::shared_ptr<Node> tail_;
  std::size_t copies_ = 0;
};

}  // namespace

// One pass of an unrolled loop in a scope of its own, which nothing refers to
// once the pass is evaluated: it is dropped, so that a long loop does not keep
// a scope per pass until the compilation ends.
std::shared_ptr<EvalResults> Compiler::evaluatePass(std::shared_ptr<Expression> const& body,
                                                    std::shared_ptr<Resources> const& loopScope) {
  auto const pass = loopScope->createSubScope("unroll");
  auto result = evaluate(body, pass);
  loopScope->dropSubScope(pass);
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalWhile(std::shared_ptr<Expression> const& node,
                                                 std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const condition = childOf(*node, 0);
  auto const body = childOf(*node, 1);
  auto const loopScope = scope->createSubScope("while");
  auto c = evaluate(condition, loopScope);
  if (!c) {
    error(ErrorMessageT::ExpectsVarOrConst, "while");
    return result;
  }
  std::string const start = Resources::newLabel("while");
  result->addAssembler(asmCommands->asmLabel(start));
  result->asmList.append(c->asmList);
  result->text = "while (" + c->text + ")";

  if (compileTime(c)) {
    Unrolling copies(*result);
    std::int64_t passes = 0;
    while (holdsAsInt(c)) {
      auto const mark = reportMark();
      if (copies.add(evaluatePass(body, loopScope))) break;
      c = evaluate(condition, loopScope);
      if (!c) {
        error(ErrorMessageT::ExpectsVarOrConst, "while", condition ? condition->line : -1);
        return result;
      }
      if (onlyRepeatedErrorsSince(mark)) break;
      if (unrollingRefused(passes)) return result;
      ++passes;
    }
    copies.finish();
    return result;
  }

  std::string const loopLabel = Resources::newLabel("loop");
  std::string const end = Resources::newLabel("end");
  auto const exit = jumpIfZero(c, end);
  bool const endless = exit.empty();
  result->asmList.append(exit);
  auto placeholder = asmCommands->asmLoopNode();
  auto const loopNode = placeholder.node;
  loopNode->loopBodyRunsAtLeastOnce = endless;
  result->node = loopNode;
  result->addAssembler(placeholder);
  result->addAssembler(asmCommands->asmLabel(loopLabel));
  loopScope->setState(Resources::Loop);
  auto const b = evaluate(body, loopScope->createSubScope("while-body"));
  if (b) result->asmList.append(b->asmList);
  result->addAssembler(asmCommands->br(start, false));
  result->addAssembler(asmCommands->asmLabel(end));
  loopArgNodeAppend(loopNode, c->node);
  if (b) loopBodyNodeAppend(loopNode, b->node);
  result->returned = b && b->returned;
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalFor(std::shared_ptr<Expression> const& node,
                                               std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const init = childOf(*node, 0);
  auto const condition = childOf(*node, 1);
  auto const update = childOf(*node, 2);
  auto const body = childOf(*node, 3);
  auto loopScope = scope->createSubScope("for");
  auto orEmpty = [](Result r) { return r ? r : std::make_shared<EvalResults>(); };

  auto const i = orEmpty(evaluate(init, loopScope));
  result->asmList.append(i->asmList);
  std::string const start = Resources::newLabel("for");
  result->addAssembler(asmCommands->asmLabel(start));
  auto c = evaluate(condition, loopScope);
  bool const hasCondition = c != nullptr;
  if (!c) c = std::make_shared<EvalResults>();
  auto const u = orEmpty(evaluate(update, loopScope));
  result->text = "for (" + i->text + "; " + c->text + "; " + u->text + ")";

  if (compileTime(c)) {
    // The initialiser runs once more in a fresh scope; compile-time
    // assignments to variables outside the loop (the update's among them)
    // stay as they are.
    result->asmList = AsmList();
    loopScope = scope->createSubScope("for");
    evaluate(init, loopScope);
    Unrolling copies(*result);
    std::int64_t passes = 0;
    while (holdsAsReal(c)) {
      auto const mark = reportMark();
      if (copies.add(evaluatePass(body, loopScope))) break;
      evaluate(update, loopScope);
      if (unrollingRefused(passes)) return result;
      c = evaluate(condition, loopScope);
      if (!c || onlyRepeatedErrorsSince(mark)) break;
      ++passes;
    }
    copies.finish();
    return result;
  }

  std::string const bodyLabel = Resources::newLabel("body");
  std::string const end = Resources::newLabel("end");
  result->asmList.append(c->asmList);
  auto const exit = jumpIfZero(c, end);
  bool const runsOnce = exit.empty() || !hasCondition;
  result->asmList.append(exit);
  result->addAssembler(asmCommands->asmLabel(bodyLabel));
  loopScope->setState(Resources::Loop);
  auto placeholder = asmCommands->asmLoopNode();
  auto const loopNode = placeholder.node;
  loopNode->loopBodyRunsAtLeastOnce = runsOnce;
  result->node = loopNode;
  result->addAssembler(placeholder);
  auto const d = evaluate(body, loopScope->createSubScope("for-body"));
  if (d) result->asmList.append(d->asmList);
  result->asmList.append(u->asmList);
  result->addAssembler(asmCommands->br(start, false));
  result->addAssembler(asmCommands->asmLabel(end));
  loopArgNodeAppend(loopNode, i->node);
  loopArgNodeAppend(loopNode, c->node);
  loopArgNodeAppend(loopNode, u->node);
  if (d) loopBodyNodeAppend(loopNode, d->node);
  result->returned = d && d->returned;
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalDoWhile(std::shared_ptr<Expression> const& node,
                                                   std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  // The tree holds the condition first, although it follows the body.
  auto const condition = childOf(*node, 0);
  auto const body = childOf(*node, 1);
  std::string const start = Resources::newLabel("do");
  std::string const whileLabel = Resources::newLabel("while");
  std::string const end = Resources::newLabel("end");
  result->addAssembler(asmCommands->asmLabel(start));

  // The first look at the condition only decides the loop kind: it assigns
  // nothing, and a var written only in the body may be read.
  auto const loopScope = scope->createSubScope("dowhile");
  loopScope->trialRun = true;
  Result p;
  try {
    p = evaluate(condition, loopScope);
  } catch (...) {
    loopScope->trialRun = false;
    throw;
  }
  if (!p) {
    loopScope->trialRun = false;
    error(ErrorMessageT::ExpectsVarOrConst, "do/while");
    return result;
  }
  bool const unrolled = compileTime(p);
  if (!unrolled) loopScope->setState(Resources::Loop);
  loopScope->trialRun = false;

  auto const first = evaluate(body, loopScope->createSubScope("dowhile-body"));
  if (first) result->asmList.append(first->asmList);
  auto c = evaluate(condition, loopScope);
  result->addAssembler(asmCommands->asmLabel(whileLabel));

  if (unrolled) {
    // The first copy's code stands before the "while" label already.
    Unrolling copies(*result);
    bool done = copies.add(first, false) || !holdsAsReal(c);
    std::int64_t passes = 0;
    while (!done) {
      auto const mark = reportMark();
      if (copies.add(evaluatePass(body, loopScope))) break;
      c = evaluate(condition, loopScope);
      if (!c) {
        error(ErrorMessageT::ExpectsVarOrConst, "do/while");
        return result;
      }
      if (onlyRepeatedErrorsSince(mark)) break;
      if (unrollingRefused(passes)) return result;
      ++passes;
      done = !holdsAsReal(c);
    }
    copies.finish();
    result->text = "while (" + (c ? c->text : p->text) + ")";
    return result;
  }

  result->asmList.append(p->asmList);
  auto placeholder = asmCommands->asmLoopNode();
  auto const loopNode = placeholder.node;
  loopNode->loopBodyRunsAtLeastOnce = true;
  result->node = loopNode;
  result->addAssembler(placeholder);
  result->asmList.append(jumpIfNotZero(p, start));
  result->addAssembler(asmCommands->asmLabel(end));
  loopArgNodeAppend(loopNode, p->node);
  if (first) loopBodyNodeAppend(loopNode, first->node);
  result->returned = first && first->returned;
  result->text = "while (" + p->text + ")";
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalRepeat(std::shared_ptr<Expression> const& node,
                                                  std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const count = childOf(*node, 0);
  auto const body = childOf(*node, 1);
  auto const loopScope = scope->createSubScope("repeat");
  auto const n = evaluate(count, loopScope);
  if (!n) {
    error(ErrorMessageT::ExpectsVarOrConst, "repeat");
    return result;
  }
  VarType const kind = kindOf(*n);
  if (constLike(kind) && valueOf(*n).toInt() < 0) {
    error(ErrorMessageT::NegativeRepeatCount);
    return result;
  }
  result->asmList.append(n->asmList);
  result->text = "repeat(" + n->text + ")";
  AsmRegister const counter(Resources::getRegisterNumber());

  enum class Form { unrolled, counted, runTime } form = Form::runTime;
  int times = 0;
  if (constLike(kind)) {
    times = valueOf(*n).toInt();
    if (times < 2) {
      form = Form::unrolled;
    } else if (times > config.maxLoopIterations) {
      form = Form::counted;
    } else {
      // A body that gives no instructions (compile-time work only) is
      // unrolled; the trial leaves no trace but its messages.
      int const line = lineNr;
      loopScope->trialRun = true;
      Result trial;
      try {
        trial = evaluate(body, loopScope->createSubScope("maybe_unroll"));
      } catch (...) {
        loopScope->trialRun = false;
        throw;
      }
      loopScope->trialRun = false;
      setLineNr(line);
      form = !trial || trial->asmList.empty() ? Form::unrolled : Form::counted;
    }
  } else if (kind == VarType::var) {
    result->asmList.append(asmCommands->addi(counter, regOf(*n), Immediate(0)));
  }

  if (form == Form::unrolled) {
    Unrolling copies(*result);
    for (int left = times; left > 0; --left) {
      auto const mark = reportMark();
      if (copies.add(evaluatePass(body, loopScope)) || onlyRepeatedErrorsSince(mark)) break;
      if (unrollingRefused(0)) return result;
    }
    copies.finish();
    return result;
  }

  std::string loopLabel;
  std::string end;
  if (form == Form::counted) {
    result->asmList.append(asmCommands->addi(counter, AsmRegister(0), Immediate(times)));
    loopLabel = Resources::newLabel("loop");
  } else {
    loopLabel = Resources::newLabel("loop");
    end = Resources::newLabel("end");
    result->addAssembler(asmCommands->brz(counter, end, false));
  }
  result->addAssembler(asmCommands->asmLabel(loopLabel));
  auto placeholder = asmCommands->asmLoopNode();
  auto const loopNode = placeholder.node;
  loopNode->loopBodyRunsAtLeastOnce = form == Form::counted;
  result->node = loopNode;
  result->addAssembler(placeholder);
  loopScope->setState(Resources::Loop);
  auto const b = evaluate(body, loopScope);
  if (b) {
    result->asmList.append(b->asmList);
    result->setValue(valueOf(*b));
  }
  result->asmList.append(asmCommands->addi(counter, counter, Immediate(-1)));
  result->addAssembler(asmCommands->brgz(counter, loopLabel, false));
  if (form == Form::runTime) result->addAssembler(asmCommands->asmLabel(end));
  loopArgNodeAppend(loopNode, n->node);
  if (b) loopBodyNodeAppend(loopNode, b->node);
  result->returned = b && b->returned;
  return result;
}

}  // namespace tolva
