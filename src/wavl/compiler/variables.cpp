// Variables: declarations and reads by kind, waveform elements, assignments,
// increments and decrements.
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/result_access.h"
#include "wavl/frontend/resources.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

namespace {

using namespace results;

}  // namespace

// A node of kind notype reads an existing name; one of any other kind except void_ declares the
// name in the scope. The text of the result is set to the name in either case, and step later uses
// it to find the cvar to update.
std::shared_ptr<EvalResults> Compiler::evalVariable(std::shared_ptr<Expression> const& node,
                                                    std::shared_ptr<Resources> scope) {
  auto const& name = node->name;
  auto result = std::make_shared<EvalResults>();
  try {
    switch (node->varType) {
      case VarType::notype: {
        // An unknown name is reported without an exception: an unrolled
        // loop may name it on every pass.
        auto const* variable = scope->getVariable(name);
        if (variable == nullptr) {
          // The report is kept once per line and text, so the text is only
          // built when the line or the name differ from the last one.
          int const line = node->line < 0 ? lineNr : node->line;
          // The remembered pair counts only while errorFlag is set; otherwise the message is built
          // again even for the same line and name.
          if (!errorFlag || line != lastUnknownVariable.first || name != lastUnknownVariable.second) {
            errorMessage(ErrorMessages::format(ErrorMessageT::UnknownVariable, name), node->line);
            lastUnknownVariable = {line, name};
          } else {
            // A repeat still counts as an error. If a loop names the same unknown variable on 1000
            // passes, the text is built once and the counter is raised here 999 times.
            ++errorsReported;
          }
          break;
        }
        switch (variable->type) {
          case VarType::var:
            // The check is left out for nodes with direction eIN and during a trial run, which
            // evalSwitch uses for case bodies that are not chosen.
            if (node->direction != eIN && !scope->trialRun) scope->checkVar(name);
            // The result carries the register and not a value, since the content of a var is known
            // only at run time.
            result->setValue(VarType::var, AsmRegister(scope->getRegister(name)));
            break;
          case VarType::string:
            result->setValue(scope->readString(name, node->direction));
            break;
          case VarType::const_:
            result->setValue(scope->readConst(name, node->direction));
            break;
          case VarType::wave:
            result->setValue(scope->readWave(name, node->direction));
            break;
          case VarType::cvar:
            result->setValue(scope->readCvar(name, node->direction));
            break;
          case VarType::notype:
          case VarType::void_:
            break;
        }
        break;
      }
      case VarType::var:
        scope->addVar(name, VarSubType::none);
        // The register can be asked for only after addVar has declared the name.
        result->setValue(VarType::var, AsmRegister(scope->getRegister(name)));
        break;
      case VarType::string:
        scope->addString(name, VarSubType::none);
        // A declared string, const_ or cvar yields just its kind. That is enough for evalAssign,
        // which picks its branch by the kind of the target and takes the name from the node.
        result->setValue(VarType::string);
        break;
      case VarType::const_:
        scope->addConst(name, VarSubType::none);
        result->setValue(VarType::const_);
        break;
      case VarType::wave: {
        // A wave variable holds the name of a waveform, which is kept apart from its own name. The
        // new empty waveform gives it something to refer to before the first assignment.
        auto wave = wavetableFront->newEmptyWaveform(name);
        scope->addWave(name, wave->name);
        result->setValue(VarType::wave, Value(wave->name));
        break;
      }
      case VarType::cvar:
        scope->addCvar(name, VarSubType::none);
        result->setValue(VarType::cvar);
        break;
      case VarType::void_:
        error(ErrorMessageT::AssignTypelessVariable, name, node->line);
        break;
    }
  } catch (ResourcesException const& e) {
    // The calls that throw come before setValue, so the result has no value here. As the target of
    // an assignment it makes evalAssign return early, without a second message.
    errorMessage(e.what(), node->line);
  }
  result->text = name;
  return result;
}


// Reads one sample of a waveform as a cvar. The result also carries arrayElement, which describes
// the place of the sample, so the same result can serve as a source or as the target of an
// assignment.
std::shared_ptr<EvalResults> Compiler::evalArray(std::shared_ptr<Expression> const& node,
                                                 std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  if (node->children.size() != 2) return result;
  auto array = evaluate(node->children[0], scope);
  auto index = evaluate(node->children[1], scope);
  if (!array || kindOf(*array) != VarType::wave) {
    error(ErrorMessageT::ArrayNotOfWave);
    return result;
  }
  if (!index || !single(*index) || !constLike(kindOf(*index))) {
    error(ErrorMessageT::ArrayIndexNotConst);
    return result;
  }
  // The value of a wave result is the name of its waveform, which is looked up in the wavetable.
  std::string const name = array->values.front().value.toString();
  auto wave = wavetableFront->getWaveformByName(name);
  if (!wave) {
    error(ErrorMessageT::WaveformNameNotFound, name);
    return result;
  }
  int const i = index->values.front().value.toInt();
  auto& signal = wave->signal;
  // The index runs over the samples of all channels together: 2 channels of length 100 accept 0 to
  // 199. The first factor is widened before the multiplication so that the product is formed in 64
  // bits.
  std::uint64_t const count = static_cast<std::uint64_t>(signal.channels) * signal.length;
  if (i < 0 || static_cast<std::uint64_t>(i) >= count) {
    error(ErrorMessageT::ArrayIndexOutOfRange);
    return result;
  }
  if (signal.data.size() < count) {
    // A reserve-only waveform gets its samples once one is read.
    try {
      // Only the samples not yet stored are claimed, 200 for a waveform of 200 that holds none.
      // The claim comes before the resize, so a refusal leaves the signal as it was.
      wavetableFront->claimSamples(count - signal.data.size(), name);
    } catch (WavetableException const& e) {
      errorMessage(e.what(), -1);
      return result;
    }
    signal.data.resize(count, 0.0);
    signal.marker.resize(count, 0);
  }
  auto element = std::make_shared<EvalResults>();
  // Sub-type vect marks a single element. The value is its index and not the sample; evalAssign
  // uses it to find the place to write.
  element->setValue(VarType::wave, VarSubType::vect, Value(i));
  element->waveform = wave;
  result->arrayElement = element;
  result->setValue(VarType::cvar, Value(signal.data[static_cast<std::size_t>(i)]));
  return result;
}

// Picks the action by the kinds of the target and of the one value on the right. Only a var target
// emits instructions; the other kinds are updated at compile time, in the scope or in the waveform
// itself.
std::shared_ptr<EvalResults> Compiler::evalAssign(std::shared_ptr<EvalResults> const& left,
                                                  std::shared_ptr<EvalResults> const& right,
                                                  std::shared_ptr<Expression> const& node,
                                                  std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  // For an element such as w[3] the left result itself is a cvar with the current sample. Without
  // this choice the assignment would go to a cvar and not into the waveform.
  auto const& target = left->arrayElement ? *left->arrayElement : *left;
  if (!single(target)) return result;
  auto const& t = target.values.front();
  std::string name;
  if (!node->children.empty() && node->children[0]) {
    auto const& first = node->children[0];
    // The scope is updated by name, and for w[3] the name w sits in the first child of the array
    // node.
    name = first->type == eARRAY && !first->children.empty() && first->children[0] ? first->children[0]->name
                                                                                  : first->name;
  }
  // Without exactly one value on the right none of the branches below applies, and the result
  // stays empty without a message.
  bool const rightSingle = single(*right);
  VarType const k = rightSingle ? right->values.front().varType : VarType::notype;
  VarSubType const s = rightSingle ? right->values.front().subType : VarSubType::none;
  Value const v = rightSingle ? right->values.front().value : Value();
  try {
    if (t.varType == VarType::var && rightSingle && constLike(k)) {
      // Comes before any instruction is appended, so if it throws, the result holds no code for
      // the assignment.
      scope->updateVar(name);
      result->asmList.append(asmCommands->addi(t.reg, AsmRegister(0), Immediate(asmCommands->toInt32(v))));
      auto entry = asmCommands->asmSetVarPlaceholder(t.reg);
      result->addAssembler(entry);
      result->node = entry.node;
    } else if (t.varType == VarType::var && rightSingle && k == VarType::var) {
      scope->updateVar(name);
      // The code of the right side has to come first, as it computes the register that the next
      // instruction copies.
      result->asmList.append(right->asmList);
      result->asmList.append(asmCommands->addi(t.reg, right->values.front().reg, Immediate(0)));
      auto entry = asmCommands->asmSetVarPlaceholder(t.reg);
      result->addAssembler(entry);
      result->node = entry.node;
    } else if (t.varType == VarType::const_ && rightSingle && constLike(k)) {
      scope->updateConst(name, v.toDouble(), s, false);
      result->setValue(VarType::const_, s, v);
    } else if (t.varType == VarType::cvar && rightSingle && constLike(k)) {
      scope->updateCvar(name, v.toDouble(), s);
      result->setValue(VarType::cvar, s, v);
    } else if (t.varType == VarType::string && rightSingle && k == VarType::string) {
      scope->updateString(name, v.toString(), s);
      result->setValue(VarType::string, s, v);
    } else if (t.varType == VarType::wave && rightSingle && k == VarType::wave) {
      // An element counts as a constant, hence the kinds named in the messages: a whole waveform
      // cannot go into one sample, nor one sample into a whole waveform.
      if (t.subType == VarSubType::vect) {
        errorCannotAssign("wave", "const");
      } else if (s == VarSubType::vect) {
        errorCannotAssign("const", "wave");
      } else {
        scope->updateWave(name, v.toString(), s);
        result->setValue(VarType::wave, s, v);
      }
    } else if (t.varType == VarType::wave && rightSingle && k == VarType::string) {
      if (t.subType == VarSubType::vect) {
        errorCannotAssign("string", "const");
      } else if (s == VarSubType::arg) {
        // A parameter of a function being defined names no waveform yet, so an empty one takes its
        // place. The result keeps sub-type arg, so that what uses it can still tell it from a real
        // waveform.
        auto wave = wavetableFront->newEmptyWaveform(name);
        scope->updateWave(name, wave->name, VarSubType::none);
        // The scope gets sub-type none while the result keeps arg: the two differ on purpose of
        // the branch above and have to be set separately.
        result->setValue(VarType::wave, VarSubType::arg, Value(wave->name));
      } else if (wavetableFront->waveformExists(v.toString())) {
        // Any other string is taken as the name of a waveform, which has to exist already.
        scope->updateWave(name, v.toString(), s);
        result->setValue(VarType::wave, s, v);
      } else {
        error(ErrorMessageT::WaveformNameNotFound, v.toString());
      }
    } else if (t.varType == VarType::wave && rightSingle && constLike(k)) {
      if (t.subType != VarSubType::vect) {
        errorCannotAssign(str(k), "wave");
      } else {
        auto wave = target.waveform;
        if (wave && wave->useCount >= 2) {
          // Other users of the generated waveform keep it unchanged.
          auto copy = wavetableFront->copyWaveform(wave);
          // The variable moves over to the copy, so the original has one user less: with two
          // users, 2 becomes 1. The sample is then written into the copy.
          wave->useCount -= 1;
          scope->updateWave(name, copy->name, s);
          wave = copy;
        }
        if (wave) {
          auto const i = static_cast<std::size_t>(t.value.toInt());
          // The index was checked against channels times length when the element was read; this
          // checks it against the samples that the waveform to be written really holds.
          if (i < wave->signal.data.size()) {
            wave->signal.data[i] = v.toDouble();
            // The new sample replaces the old one together with its marker, which goes back to 0.
            if (i < wave->signal.marker.size()) wave->signal.marker[i] = 0;
            wave->modified = true;
          }
        }
      }
    } else if (t.varType != VarType::notype && rightSingle && k != VarType::notype) {
      // Reached by pairs of known kinds that no branch above accepts, such as a string for a var.
      // If either side is notype, nothing is reported.
      errorCannotAssign(str(k), str(t.varType));
    }
  } catch (ResourcesException const& e) {
    errorMessage(e.what(), -1);
    // After a refused update the result still has the kind and value of the right side, so that an
    // enclosing expression has something to work on. The register is set to -1, as none was
    // written.
    result->setValue(EvalResultValue{k, s, right->values.empty() ? Value() : right->values.back().value,
                                     AsmRegister(-1)});
  }
  return result;
}

// Adds direction, 1 or -1, to the one operand that is present. An operand on the left is the
// postfix form and yields the old value; one on the right is the prefix form and yields the new
// one. Both pointers are dereferenced, so an absent operand has to be an empty result and not
// null.
std::shared_ptr<EvalResults> Compiler::step(std::shared_ptr<EvalResults> const& left,
                                            std::shared_ptr<EvalResults> const& right,
                                            std::shared_ptr<Resources> const& scope, int direction) {
  auto result = std::make_shared<EvalResults>();
  ErrorMessageT const message = direction > 0 ? ErrorMessageT::CannotIncrement : ErrorMessageT::CannotDecrement;
  auto refuse = [&](EvalResults const& operand) {
    errorMessage(ErrorMessages::format(message, str(kindOf(operand)), operand.text), -1);
  };
  if (single(*left) && kindOf(*left) == VarType::var) {
    result->asmList = left->asmList;
    AsmRegister const rn(Resources::getRegisterNumber());
    AsmRegister const rv = left->values.front().reg;
    result->setValue(VarType::var, rn);
    // The old value has to be copied before the variable changes. For x++ with x at 5 the new
    // register gets 5 and the register of x becomes 6.
    result->asmList.append(asmCommands->addi(rn, rv, Immediate(0)));
    result->asmList.append(asmCommands->addi(rv, rv, Immediate(direction)));
  } else if (single(*right) && kindOf(*right) == VarType::var) {
    result->asmList = right->asmList;
    AsmRegister const rv = right->values.front().reg;
    // The prefix form needs no copy: the result is the register of the variable itself, read after
    // the change.
    result->setValue(VarType::var, rv);
    result->asmList.append(asmCommands->addi(rv, rv, Immediate(direction)));
  } else if (single(*left) && kindOf(*left) == VarType::cvar) {
    double const v = left->values.front().value.toDouble();
    // A cvar changes at compile time and emits no code. With v at 2, the postfix increment yields
    // 2 while the scope gets 3. The result is set before the update, so it keeps the old value
    // even if the scope refuses.
    result->setValue(VarType::cvar, Value(v));
    try {
      scope->updateCvar(left->text, v + direction, VarSubType::none);
    } catch (ResourcesException const&) {
      refuse(*left);
    }
  } else if (single(*right) && kindOf(*right) == VarType::cvar) {
    double const v = right->values.front().value.toDouble();
    try {
      scope->updateCvar(right->text, v + direction, VarSubType::none);
    } catch (ResourcesException const&) {
      refuse(*right);
    }
    // Set after the try block, so the stepped value is returned also when the update was refused
    // and reported.
    result->setValue(VarType::cvar, Value(v + direction));
  } else if (single(*left) && kindOf(*left) != VarType::notype) {
    // Constants, strings and waveforms cannot be stepped. An operand of kind notype falls through
    // without a message and leaves the result empty.
    refuse(*left);
  } else if (single(*right) && kindOf(*right) != VarType::notype) {
    refuse(*right);
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalInc(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right,
                                               std::shared_ptr<Resources> scope) {
  return step(left, right, scope, 1);
}

std::shared_ptr<EvalResults> Compiler::evalDec(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right,
                                               std::shared_ptr<Resources> scope) {
  return step(left, right, scope, -1);
}

}  // namespace tolva
