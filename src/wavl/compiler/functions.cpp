// User functions, calls and return statements. A user function is never
// called at run time: each call expands a fresh copy of its body inline, in
// a fresh scope with the arguments bound to the parameters, and ends at a
// label of its own to which the body's return statements branch. Built-in
// functions are handed to the library of built-ins; a bad value it reports
// about an argument is traced back through the calls that passed it on by
// name, to the line where it was written.
#include "base/errors/assertion.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/waveform.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

namespace {

using namespace results;

// The name written at each element of a list, or an empty string where the
// element is not a plain variable.
std::vector<std::string> getListElements(std::shared_ptr<Expression> const& list) {
  // Recurses into nested lists, so the names come out flat and in argument order. For f(a, 3, b)
  // the result is "a", "", "b"; a null node adds nothing.
  std::vector<std::string> names;
  if (!list) return names;
  switch (list->type) {
    case eARGLIST:
    case eDECLLIST:
    case ePARAMLIST:
    case eSTMTLIST:
      for (auto const& child : list->children) {
        auto inner = getListElements(child);
        names.insert(names.end(), inner.begin(), inner.end());
      }
      break;
    case eVARIABLE:
      names.push_back(list->name);
      break;
    case eCOMMAND:
    case eFUNCTION:
    case eFUNCTIONCALL:
    case eOPERATOR:
    case eARRAY:
    case eLABEL:
    case eVARIABLETYPE:
    case eVALUE:
      // The empty entry keeps the places aligned: evalFunctionCall uses an argument's position as
      // an index into this vector, so leaving out a constant would shift the names behind it.
      names.emplace_back();
      break;
  }
  return names;
}

// "(var, const)" for the values of a call; empty without an argument list.
std::string signatureOf(Result const& arguments) {
  if (!arguments) return {};
  std::string text = "(";
  for (std::size_t i = 0; i < arguments->values.size(); ++i) {
    if (i > 0) text += ", ";
    text += str(arguments->values[i].varType);
  }
  return text + ")";
}

// "(var, wave)" for the parameters of a definition; "()" without any.
std::string signatureOf(std::shared_ptr<Expression> const& params) {
  std::string text = "(";
  if (params && params->type == ePARAMLIST) {
    // A flag rather than an index decides on the comma, because null entries are skipped: null,
    // var, wave gives "(var, wave)" with no leading comma.
    bool first = true;
    for (auto const& p : params->children) {
      if (!p) continue;
      if (!first) text += ", ";
      text += str(p->varType);
      first = false;
    }
  } else if (params) {
    text += str(params->varType);
  }
  return text + ")";
}

// A waveform's record of the call that made it; calls of more than ten
// arguments show the first ten.
std::string shortenedCall(std::string const& text) {
  std::size_t commas = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eleven plain arguments hold ten commas; cutting in front of the tenth keeps ten arguments
    // and closes the text with " ...)". Ten arguments hold nine commas and stay whole.
    if (text[i] == ',' && ++commas == 10) return text.substr(0, i) + " ...)";
  }
  return text;
}

// A negative line means the node has no position of its own; the caller's fallback is then used,
// as it is for a null node.
int lineOr(std::shared_ptr<Expression> const& node, int current) {
  return node && node->line >= 0 ? node->line : current;
}

// Sets a flag for the time of a scope and puts the earlier value back.
class FlagGuard {
 public:
  // The old value is saved before the new one is written, so nested guards unwind correctly: an
  // inner guard puts back true, the outermost false. Only a reference is held, so the flag must
  // outlive the guard.
  FlagGuard(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
  ~FlagGuard() { flag_ = saved_; }
  FlagGuard(FlagGuard const&) = delete;
  FlagGuard& operator=(FlagGuard const&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

// Registers the function under its name and parameter signature and evaluates its body once. Only
// main puts code into the result; for any other function the result is empty, since
// evalFunctionCall makes the code. Failures detected here are reported as messages and also give
// an empty result.
std::shared_ptr<EvalResults> Compiler::evalFunction(std::shared_ptr<Expression> const& definition,
                                                    std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const head = childOf(*definition, 0);
  auto const identifier = head ? childOf(*head, 0) : nullptr;
  if (definition->children.empty() || !identifier) {
    error(ErrorMessageT::FunctionWithoutName);
    return result;
  }
  std::string const name = identifier->name;
  // evalFunctionCall asks the scope first and turns to the built-ins only if it finds nothing
  // there, so a user function with a built-in's name would hide the built-in.
  if (customFunctions->functionExists(name)) {
    error(ErrorMessageT::PredefinedFunctionRedefined, name);
    return result;
  }
  auto const params = childOf(*definition, 1);
  auto const body = childOf(*definition, 2);
  auto const typeNode = childOf(*definition, 3);
  std::string const signature = signatureOf(params);
  VarType const returnType = typeNode ? typeNode->varType : VarType::void_;

  std::shared_ptr<Resources::Function> function;
  try {
    function = scope->addFunction(name, signature, returnType);
  } catch (ResourcesException const& e) {
    errorMessage(e.what(), -1);
    return result;
  }
  try {
    function->addArguments(params);
  } catch (ResourcesException const& e) {
    errorMessage(e.what(), lineOr(params, -1));
    return result;
  }
  auto const empty = [&] {
    warningMessage(ErrorMessages::format(ErrorMessageT::FunctionEmpty, str(returnType), name, signature), -1);
  };
  if (!body) {
    // An empty body is only a warning. The check for a missing return further down is not reached,
    // even if the function declares a return type.
    empty();
    return result;
  }
  function->scope->updateParent(scope);

  std::shared_ptr<EvalResults> evaluated;
  if (name == "main") {
    // main runs where it is defined; its code is the definition's.
    evaluated = evaluate(body, function->scope);
    if (!evaluated) {
      empty();
      return result;
    }
    mainNode = evaluated->node;
    result->asmList.append(evaluated->asmList);
  } else {
    // Checked once here, for errors and for a return on every path; the
    // code is made afresh at each call.
    function->addBody(body);
    {
      // The guard's block ends right after the evaluation, and the flag is also put back if the
      // evaluation throws. The code in evaluated is not added to the result here, unlike main's.
      FlagGuard checking(inFunctionDefinition, true);
      evaluated = evaluate(body, function->scope);
    }
    if (!evaluated) {
      empty();
      return std::make_shared<EvalResults>();
    }
  }
  // The returned flag starts in evalReturn and comes up through the body's result. A void function
  // needs no return, so it is exempt.
  if (returnType != VarType::void_ && !evaluated->returned) {
    errorMessage(ErrorMessages::format(ErrorMessageT::FunctionMissingReturn, name, str(returnType)),
                 lineOr(definition, -1));
    return std::make_shared<EvalResults>();
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalFunctionCall(std::shared_ptr<Expression> const& call,
                                                        std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const callee = childOf(*call, 0);
  auto const argumentList = childOf(*call, 1);
  std::string const name = callee ? callee->name : std::string();
  auto const callText = [&](Result const& arguments) {
    return arguments ? name + "(" + arguments->text + ")" : name + "()";
  };

  // A name the scope does not know as a user function goes to the built-ins. Their arguments are
  // evaluated in a sub-scope, while those of a user function are evaluated directly in the
  // caller's scope.
  if (!scope->functionExists(name, "")) {
    auto const arguments = argumentList ? evaluate(argumentList, scope->createSubScope(name)) : nullptr;
    CustomFunctions::Arguments values;
    if (arguments) {
      result->asmList.append(arguments->asmList);
      values = arguments->values;
    }
    std::shared_ptr<EvalResults> returned;
    try {
      returned = customFunctions->call(name, values, scope);
    } catch (CustomFunctionsValueException& e) {
      auto const names = getListElements(argumentList);
      if (e.getPosition() >= names.size()) {
        // The value is none the call was given: there is nothing to trace.
        errorMessage(e.what(), -1);
        return result;
      }
      // Outside any expanded body the bad value was written in this very call, so it is reported
      // here. Inside one it may have come in through a parameter, so the exception goes up to the
      // enclosing evalFunctionCall.
      if (!inFunctionCall) {
        errorMessage(e.what(), lineOr(call, -1));
        return result;
      }
      // The name is the enclosing function's view of the value. For a bad value at position 1 of a
      // built-in called with (n, w), it becomes "w", which the enclosing call looks up among its
      // parameters.
      e.setVarName(names[e.getPosition()]);
      throw;
    } catch (CustomFunctionsException const& e) {
      errorMessage(e.what(), lineOr(callee, -1));
      return result;
    } catch (WavetableException const& e) {
      errorMessage(e.what(), -1);
      return result;
    }
    if (returned) {
      result->asmList.append(returned->asmList);
      result->values = returned->values;
      result->node = returned->node;
      result->waveform = returned->waveform;
    }
    result->text = callText(arguments);
    if (result->waveform) result->waveform->functionArgs = shortenedCall(result->text);
    return result;
  }

  // The end label is on the stack while the arguments and the body are
  // evaluated, and off it again however the call ends.
  returnLabels.push_back(Resources::newLabel("ret"));
  // Calls stack their labels. For f(g(x)), f's label is pushed first and then g's, which is popped
  // before f's body is evaluated, so a return in that body finds f's label at the back.
  struct PopLabel {
    std::vector<std::string>& labels;
    ~PopLabel() { labels.pop_back(); }
  } popLabel{returnLabels};

  // Evaluated before the lookup, because the signature is built from the types of the resulting
  // values, and in the caller's scope, so that names in the arguments mean the caller's variables
  // and not the parameters.
  auto const arguments = argumentList ? evaluate(argumentList, scope) : nullptr;
  std::string const signature = signatureOf(arguments);
  auto const function = scope->getFunction(name, signature);
  if (!function) {
    errorMessage(ErrorMessages::format(ErrorMessageT::FunctionNotFound, name + signature), -1);
    for (auto const& candidate : scope->getPossibleFunctions(name)) errorMessage("\t" + candidate, -1);
    return result;
  }
  // A recursive call inside the body gives the function a newer scope; this
  // call keeps its own alive until it has read its return value.
  function->resetScope();
  auto const callScope = function->scope;
  auto& local = *callScope;
  if (arguments) {
    result->asmList.append(arguments->asmList);
    if (arguments->values.size() != function->arguments.size()) {
      errorMessage(ErrorMessages::format(ErrorMessageT::UserFunctionArgumentCount, name, function->arguments.size(),
                                         arguments->values.size()),
                   -1);
      // A fresh result is returned, not the one at hand, which already holds the arguments' code;
      // a refused call thus leaves no code behind. The type refusals below do the same.
      return std::make_shared<EvalResults>();
    }
    for (std::size_t i = 0; i < function->arguments.size(); ++i) {
      auto const& parameter = function->arguments[i];
      auto const& v = arguments->values[i];
      auto refuse = [&](char const* expected) {
        errorMessage(
            ErrorMessages::format(ErrorMessageT::InvalidArgumentType, str(v.varType), name, parameter.name, expected),
            -1);
      };
      try {
        switch (parameter.type) {
          case VarType::var: {
            // A var parameter gets a register of its own, so assignments in the body do not change
            // the caller's variable. Passing the constant 5 emits addi(reg, register 0, 5);
            // passing a var emits addi(reg, v.reg, 0), a plain copy.
            AsmRegister const reg(local.getRegister(parameter.name));
            result->asmList.append(constLike(v.varType)
                                       ? asmCommands->addi(reg, AsmRegister(0), Immediate(asmCommands->toInt32(v.value)))
                                       : asmCommands->addi(reg, v.reg, Immediate(0)));
            break;
          }
          case VarType::cvar:
          case VarType::const_:
            // These parameters are bound to a value while compiling, so an argument that exists
            // only in a register cannot be accepted.
            if (!constLike(v.varType)) {
              refuse("const");
              return std::make_shared<EvalResults>();
            }
            if (parameter.type == VarType::cvar) {
              local.updateCvar(parameter.name, v.value.toDouble(), v.subType);
            } else {
              local.updateConst(parameter.name, v.value.toDouble(), v.subType, true);
            }
            break;
          case VarType::wave:
            if (v.varType != VarType::wave) {
              refuse("wave");
              return std::make_shared<EvalResults>();
            }
            local.updateWave(parameter.name, v.value.toString(), v.subType);
            break;
          case VarType::string:
            if (v.varType != VarType::string) {
              refuse("string");
              return std::make_shared<EvalResults>();
            }
            local.updateString(parameter.name, v.value.toString(), v.subType);
            break;
          case VarType::notype:
          case VarType::void_:
            break;
        }
      } catch (ResourcesException const& e) {
        // A parameter that cannot be bound is reported and the loop carries on, so one call can
        // report several of them.
        errorMessage(e.what(), -1);
      }
    }
  }
  // Must come before the body is evaluated: evalReturn reads this register from the scope when it
  // emits the copy of the returned value. Other return types travel as compile-time values in the
  // scope.
  if (function->returnType == VarType::var) local.setReturnReg(Resources::getRegisterNumber());

  // Evaluating the body moves the current line, so the line of the call is kept for a message that
  // belongs to it.
  int const callLine = lineNr;
  std::shared_ptr<EvalResults> body;
  // Tells whether this call itself stands in a body being expanded; read before the guard below
  // sets the flag for this call's own body.
  bool const outerCall = inFunctionCall;
  try {
    FlagGuard expanding(inFunctionCall, true);
    body = function->body ? evaluate(copyExpression(function->body), callScope) : nullptr;
  } catch (CustomFunctionsValueException& e) {
    // Parameters and written arguments share the index k. Say g's body calls f(a) and f's
    // parameter is w: a bad "w" matches k = 0, names[0] is "a", and the exception goes on to the
    // call of g. If that call is outside any function, it reports the value at its own line.
    auto const names = getListElements(argumentList);
    std::size_t k = 0;
    while (k < function->arguments.size() && function->arguments[k].name != e.getVarName()) ++k;
    if (k == function->arguments.size()) {
      // Not one of this call's values: reported where the built-in was called.
      errorMessage(e.what(), -1);
    } else if (outerCall && k < names.size() && !names[k].empty()) {
      // Passed on by name from an enclosing call: that call reports it.
      e.setVarName(names[k]);
      // Rethrows the same object, which was caught by reference, so the new name travels with it.
      // The end label is popped on the way out.
      throw;
    } else {
      setLineNr(callLine);
      errorMessage(e.what(), -1);
    }
    return result;
  }
  if (!body) return result;

  result->asmList.append(body->asmList);
  result->node = body->node;
  // The arguments' chain goes in front of the body's, matching the order of the code. The body is
  // hooked onto the last node, since the arguments may have brought several.
  if (arguments && arguments->node) {
    auto head = arguments->node;
    Node::last(head)->next = body->node;
    result->node = head;
  }
  result->text = callText(arguments);
  if (returnLabels.empty()) BOOST_THROW_EXCEPTION(CompilerException(errMsg[ErrorMessageT::ReturnLabelStackEmpty]));
  // Placed behind the whole body, so a return in the middle of it skips the rest.
  result->addAssembler(asmCommands->asmLabel(returnLabels.back()));
  // A function that should return something but did not gets no value at all, rather than an unset
  // one.
  if (function->returnType == VarType::void_ || body->returned) {
    result->setValue(EvalResultValue{function->returnType, VarSubType::none, local.getReturnValue(),
                                     AsmRegister(local.getReturnReg())});
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalArgList(std::shared_ptr<Expression> const& list,
                                                   std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  bool first = true;
  for (auto const& child : list->children) {
    auto const arg = evalArg(child, scope);
    if (!arg) {
      warningMessage(ErrorMessages::format(ErrorMessageT::BrokenOrEmptyList, "argument"), -1);
      // The arguments before the broken one are kept, so the caller sees a shorter list, not null.
      return result;
    }
    result->asmList.append(arg->asmList);
    result->values.insert(result->values.end(), arg->values.begin(), arg->values.end());
    result->returned = result->returned || arg->returned;
    if (arg->node) {
      if (!result->node) {
        result->node = arg->node;
      } else {
        // An argument may bring a whole chain, so the next one is attached to its end; setting
        // next on the first node would cut off what follows it.
        Node::last(result->node)->next = arg->node;
      }
    }
    if (!first) result->text += ", ";
    result->text += arg->text;
    first = false;
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalArg(std::shared_ptr<Expression> const& arg,
                                               std::shared_ptr<Resources> scope) {
  if (!arg) return nullptr;
  // Set before dispatching, so that messages raised without a line of their own point at this
  // argument.
  setLineNr(arg->line);
  switch (arg->type) {
    case eCOMMAND:
      return evalCommand(arg, scope);
    case eFUNCTIONCALL:
      return evalFunctionCall(arg, scope);
    case eVARIABLE:
      return evalVariable(arg, scope);
    case eOPERATOR:
      return evalOperation(arg, scope);
    case eARRAY:
      return evalArray(arg, scope);
    case eVALUE:
      return evalValue(arg);
    case eFUNCTION:
    case eARGLIST:
    case eDECLLIST:
    case ePARAMLIST:
    case eSTMTLIST:
    case eLABEL:
    case eVARIABLETYPE:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " + str(arg->type) +
                                              " should never appear in an argument list."));
  }
  TOLVA_UNREACHABLE("a node holds one of the operation types");
}

// Leaves the value where evalFunctionCall picks it up after the body: a var in the scope's return
// register, anything else as the scope's return value. The branch to the end label follows.
std::shared_ptr<EvalResults> Compiler::evalReturn(std::shared_ptr<Expression> const& statement,
                                                  std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const expression = childOf(*statement, 0);
  if (expression) {
    auto const value = evaluate(expression, scope);
    if (!value) {
      error(ErrorMessageT::InvalidReturnArgument);
      return result;
    }
    result->asmList.append(value->asmList);
    result->text = "return " + value->text;
    VarType const type = scope->getReturnType();
    bool const one = value->values.size() == 1;
    // Zero or several values count as notype, which no return type accepts, so they end in one of
    // the messages below.
    VarType const kind = one ? value->values.front().varType : VarType::notype;
    bool accepted = false;
    if (one) {
      auto const& v = value->values.front();
      switch (type) {
        case VarType::var:
          if (kind == VarType::var || constLike(kind)) {
            AsmRegister const r(scope->getReturnReg());
            // A var function may return a constant as well: return 3 emits addi(r, register 0, 3),
            // while a var is copied from its register.
            result->asmList.append(kind == VarType::var
                                       ? asmCommands->addi(r, v.reg, Immediate(0))
                                       : asmCommands->addi(r, AsmRegister(0), Immediate(asmCommands->toInt32(v.value))));
            accepted = true;
          }
          break;
        case VarType::const_:
        case VarType::cvar:
        case VarType::string:
          if (type == VarType::string ? kind == VarType::string : constLike(kind)) {
            result->setValue(v.value);
            scope->setReturnValue(v.value);
            accepted = true;
          }
          break;
        case VarType::wave:
          if (kind == VarType::wave) {
            result->setValue(v.value);
            scope->setReturnValue(v.value);
            accepted = true;
          } else if (kind == VarType::string) {
            // A wave function may return a string that names a waveform. Accepting it before the
            // lookup means that an unknown name gives just its own error, without a type mismatch
            // on top.
            accepted = true;
            // A parameter still unbound while the definition is checked.
            if (v.subType == VarSubType::arg) break;
            if (wavetableFront->waveformExists(v.value.toString())) {
              // The value is retyped from string to wave, so users of the result see the declared
              // type.
              result->setValue(EvalResultValue{VarType::wave, v.subType, v.value, AsmRegister(-1)});
              scope->setReturnValue(v.value);
            } else {
              error(ErrorMessageT::WaveformNameNotFound, v.value.toString());
            }
          }
          break;
        case VarType::notype:
        case VarType::void_:
          break;
      }
    }
    if (!accepted) {
      bool const typed = type == VarType::var || type == VarType::const_ || type == VarType::cvar ||
                         type == VarType::string || type == VarType::wave;
      if (typed) {
        errorMessage(ErrorMessages::format(ErrorMessageT::ReturnTypeMismatch, str(type), str(kind)), -1);
      } else {
        errorMessage(ErrorMessages::format(ErrorMessageT::UnexpectedReturnValue, str(kind)), -1);
      }
      // Drops the code of the refused value; returned stays false and no branch is emitted.
      return std::make_shared<EvalResults>();
    }
  } else {
    VarType const type = scope->getReturnType();
    if (type != VarType::void_) {
      errorMessage(ErrorMessages::format(ErrorMessageT::MissingReturnValue, str(type)), -1);
      return std::make_shared<EvalResults>();
    }
    result->text = "return";
  }
  // Inside main, or while a definition is checked, there is no call to end.
  if (!returnLabels.empty()) result->asmList.append(asmCommands->br(returnLabels.back(), false));
  // Read by evalFunction for its missing-return check, by evalFunctionCall before it hands on a
  // value, and by unrolled loops, which stop at a pass that returned.
  result->returned = true;
  return result;
}

}  // namespace tolva
