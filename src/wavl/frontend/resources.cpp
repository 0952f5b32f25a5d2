/*
 * Keeps the names a program declares in a tree of scopes and decides whether each may be declared,
 * read or written at a given place. A scope owns its child scopes and functions but points only
 * weakly at its parent, so the two do not keep each other alive. Variable lookups go from the
 * scope through its parents and end in the static scope. A name is declared first, then updated,
 * then read, and a step that does not fit throws ResourcesException. Register and label numbers
 * come from per-thread counters that all scopes share.
 */
#include "wavl/frontend/resources.h"

#include <iostream>
#include <sstream>

#include <boost/algorithm/string/replace.hpp>

#include "wavl/common/compile_blocks.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/global_resources.h"

namespace tolva {
namespace {

// Does not return, which is why callers use a pointer right after its null check without an else
// branch.
template <class... Args>
[[noreturn]] void refuse(ErrorMessageT number, Args const&... args) {
  throw ResourcesException(ErrorMessages::format(number, args...));
}

}  // namespace

Resources::Resources(std::string scopeName, std::weak_ptr<Resources> parentScope)
    : name(std::move(scopeName)), parent(std::move(parentScope)) {
  // The static scope is taken over from the parent once, at construction; a scope built without a
  // live parent starts without this step.
  if (auto const p = parent.lock()) {
    staticScope = p->staticScope;
  }
}

Resources::~Resources() = default;

std::shared_ptr<Resources> Resources::createSubScope(std::string const& subName) {
  // A scope that is not owned by a shared pointer cannot be a parent: this throws.
  using Allocator = detail::CompileBlockAllocator<Resources, detail::CompileBlocks::scopes>;
  // Names are chained, so sub-scope "loop" of scope "main" is called "main:loop".
  auto child = std::allocate_shared<Resources>(Allocator(), name + ":" + subName, shared_from_this());
  children.push_back(child);
  return child;
}

// Undoes the latest createSubScope only: a child that is not the last one stays in the list and
// nothing happens.
void Resources::dropSubScope(std::shared_ptr<Resources> const& child) {
  if (!children.empty() && children.back() == child) children.pop_back();
}

// Changes just the upward link. The children lists of the old and the new parent and this scope's
// staticScope stay as they are.
void Resources::updateParent(std::shared_ptr<Resources> const& newParent) { parent = newParent; }

// The first call on a Plain scope sets the state; once it is not Plain, every further call ends in
// LoopedBranch, for Loop followed by Branch as well as for Loop followed by Loop.
void Resources::setState(State newState) { state = state == Plain ? newState : LoopedBranch; }

// Looks at the functions of this scope only, not at those of parents or children.
bool Resources::hasMain() const {
  for (auto const& f : functions) {
    if (f->name == "main") {
      return true;
    }
  }
  return false;
}

// Returns the position of the first variable with this name in this scope alone, or npos. Larger
// scopes use a hash index that is brought up to date here, on lookup, so code that adds variables
// need not care about it.
std::size_t Resources::positionHere(std::string const& varName) const {
  // Below this many variables a scan is cheaper than hashing the name.
  constexpr std::size_t indexFrom = 16;
  if (variables.size() < indexFrom) {
    for (std::size_t i = 0; i < variables.size(); ++i) {
      if (variables[i].name == varName) return i;
    }
    return npos;
  }
  // The index covers more variables than there are, so some have been removed and its positions
  // can no longer be used; it is built again from the start.
  if (indexed_ > variables.size()) {
    index_.clear();
    indexed_ = 0;
  }
  // Adds just the variables that came since the last lookup: with 20 variables and indexed_ at 16,
  // positions 16 to 19. try_emplace keeps the earlier position of a repeated name, as the scan
  // does.
  for (; indexed_ < variables.size(); ++indexed_) {
    index_.try_emplace(variables[indexed_].name, indexed_);
  }
  auto const it = index_.find(varName);
  return it == index_.end() ? npos : it->second;
}

// Besides finding the variable, each lookup rewrites its touchedInTrial flag, which the update
// methods read right afterwards. Returns null for an unknown name.
Resources::Variable* Resources::getVariable(std::string const& varName) {
  if (std::size_t const at = positionHere(varName); at != npos) {
    Variable& v = variables[at];
    v.touchedInTrial = trialRun;
    return &v;
  }
  if (auto const p = parent.lock()) {
    Variable* found = p->getVariable(varName);
    if (found != nullptr) {
      // The owning scope has just set the flag from its own trialRun. Each scope on the way back
      // adds its own, so a trial run in an inner scope also marks a variable that belongs to an
      // outer one.
      found->touchedInTrial = found->touchedInTrial || trialRun;
    }
    return found;
  }
  // Only a scope without a live parent gets here, so names in the outer scopes hide static ones.
  return staticScope ? staticScope->getVariable(varName) : nullptr;
}

// Searches in the same order as getVariable but leaves the trial flags alone.
bool Resources::variableExists(std::string const& varName) const {
  if (positionHere(varName) != npos) return true;
  if (auto const p = parent.lock()) {
    return p->variableExists(varName);
  }
  return staticScope && staticScope->variableExists(varName);
}

// Parents are left out, so an inner scope may declare a name again that an outer one uses. Static
// names are included and therefore cannot be hidden by a declaration.
bool Resources::variableExistsInScope(std::string const& varName) const {
  if (positionHere(varName) != npos) return true;
  return staticScope && staticScope->variableExists(varName);
}

// True when the scope that owns the variable, or one between it and this scope, is a loop or
// branch. For a variable of a Plain scope asked about from a Loop scope inside it, the parent
// answers false and the Loop state makes the result true.
bool Resources::variableDependsOnVar(std::string const& varName) const {
  if (positionHere(varName) != npos) return state != Plain;
  if (auto const p = parent.lock()) {
    return p->variableDependsOnVar(varName) || state != Plain;
  }
  return false;
}

VarType Resources::getVariableType(std::string const& varName) {
  Variable const* v = getVariable(varName);
  if (v == nullptr) {
    refuse(ErrorMessageT::UnknownVariable, varName);
  }
  return v->type;
}

VarSubType Resources::getVariableSubType(std::string const& varName) {
  Variable const* v = getVariable(varName);
  if (v == nullptr) {
    refuse(ErrorMessageT::UnknownVariable, varName);
  }
  return v->subType;
}

// Answers for a variable of any type, not just for constants.
bool Resources::constIsSet(std::string const& varName) {
  Variable const* v = getVariable(varName);
  if (v == nullptr) {
    refuse(ErrorMessageT::UninitializedVariable, varName);
  }
  return v->initialized;
}

// Adds the bare variable and returns it for the caller to fill in. All add methods go through
// here, so the check for an existing name holds for each type.
Resources::Variable& Resources::declare(std::string const& varName, VarType type) {
  if (variableExistsInScope(varName)) {
    refuse(ErrorMessageT::AlreadyDefined, varName);
  }
  return variables.emplace_back(varName, type);
}

void Resources::addVar(std::string const& varName, VarSubType subType) {
  Variable& v = declare(varName, VarType::var);
  // The value of a var is not known while compiling, so 0 is a placeholder and the register is
  // what counts. Only an argument is initialised from the start; another var has to pass through
  // updateVar before checkVar accepts it.
  v.value = Value(0);
  v.initialized = subType == VarSubType::arg;
  v.reg = AsmRegister(getRegisterNumber());
}

void Resources::addString(std::string const& varName, std::string const& text) {
  Variable& v = declare(varName, VarType::string);
  v.value = Value(text);
  v.initialized = true;
}

void Resources::addString(std::string const& varName, VarSubType subType) {
  Variable& v = declare(varName, VarType::string);
  v.value = Value(std::string());
  v.subType = subType;
  // An argument gets its text from the call and counts as initialised; any other string must be
  // updated before it is read.
  v.initialized = subType == VarSubType::arg;
}

void Resources::addWave(std::string const& varName, std::string const& waveName) {
  Variable& v = declare(varName, VarType::wave);
  v.value = Value(waveName);
  v.initialized = true;
}

void Resources::addWave(std::string const& varName, VarSubType subType) {
  Variable& v = declare(varName, VarType::wave);
  v.value = Value(std::string());
  v.subType = subType;
  // Unlike a string, const or cvar declared without a value, a wave counts as initialised at once,
  // with an empty name.
  v.initialized = true;
}

void Resources::addConst(std::string const& varName, double value, VarSubType subType) {
  Variable& v = declare(varName, VarType::const_);
  v.value = Value(value);
  v.subType = subType;
  v.initialized = true;
}

void Resources::addConst(std::string const& varName, VarSubType subType) {
  Variable& v = declare(varName, VarType::const_);
  v.value = Value(0);
  v.subType = subType;
  // A const that is not an argument stays open here, so that updateConst can give it its first
  // value.
  v.initialized = subType == VarSubType::arg;
}

void Resources::addCvar(std::string const& varName, double value, VarSubType subType) {
  Variable& v = declare(varName, VarType::cvar);
  v.value = Value(value);
  v.subType = subType;
  v.initialized = true;
}

void Resources::addCvar(std::string const& varName, VarSubType subType) {
  Variable& v = declare(varName, VarType::cvar);
  v.value = Value(0);
  v.subType = subType;
  v.initialized = subType == VarSubType::arg;
}

// Common gate of the update methods: the name must exist, have the expected type and be writable
// at this place. `kind` is used only in the messages.
Resources::Variable& Resources::lookupForUpdate(std::string const& varName, VarType type, char const* kind) {
  Variable* v = getVariable(varName);
  if (v == nullptr) {
    refuse(ErrorMessageT::UninitializedVariable, varName);
  }
  if (v->type != type) {
    refuse(ErrorMessageT::WriteTypeMismatch, kind, str(v->type));
  }
  // Values of the other types are fixed while compiling, where it is not known whether a branch is
  // taken or how often a loop runs, so writing them there is refused. A var is written at run time
  // and is exempt.
  if (type != VarType::var && variableDependsOnVar(varName)) {
    refuse(ErrorMessageT::ModifyDependsOnVar, kind);
  }
  return *v;
}

void Resources::updateVar(std::string const& varName) { lookupForUpdate(varName, VarType::var, "var").initialized = true; }

void Resources::updateString(std::string const& varName, std::string const& text, VarSubType subType) {
  Variable& v = lookupForUpdate(varName, VarType::string, "string");
  // lookupForUpdate has just refreshed this flag. In a trial run the old text stays, and the
  // variable is only marked as initialised.
  if (!v.touchedInTrial) {
    v.value = Value(text);
    v.subType = subType;
  }
  v.initialized = true;
}

void Resources::updateWave(std::string const& varName, std::string const& waveName, VarSubType subType) {
  Variable& v = lookupForUpdate(varName, VarType::wave, "wave");
  if (!v.touchedInTrial) {
    v.value = Value(waveName);
    v.subType = subType;
  }
  v.initialized = true;
}

void Resources::updateConst(std::string const& varName, double value, VarSubType subType, bool reassign) {
  Variable& v = lookupForUpdate(varName, VarType::const_, "const");
  // A const takes one value. The first update of a const declared without one passes; a later one
  // needs `reassign`.
  if (v.initialized && !reassign) {
    refuse(ErrorMessageT::ModifyConst);
  }
  if (!v.touchedInTrial) {
    v.value = Value(value);
    v.subType = subType;
  }
  v.initialized = true;
}

void Resources::updateCvar(std::string const& varName, double value, VarSubType subType) {
  Variable& v = lookupForUpdate(varName, VarType::cvar, "cvar");
  if (!v.touchedInTrial) {
    v.value = Value(value);
    v.subType = subType;
  }
  v.initialized = true;
}

// Accepts each initialised variable except a string, so constants and waves pass as well.
void Resources::checkVar(std::string const& varName) {
  Variable const* v = getVariable(varName);
  if (v == nullptr || !v->initialized) {
    refuse(ErrorMessageT::UninitializedVariable, varName);
  }
  if (v->type == VarType::string) {
    refuse(ErrorMessageT::ReadTypeMismatch, "string", "var");
  }
}

// With eIN the variable may still be uninitialised; for other directions it must have a value. An
// unknown name is refused either way.
Resources::Variable& Resources::lookupForRead(std::string const& varName, EDirection direction) {
  Variable* v = getVariable(varName);
  if (v == nullptr || (direction != eIN && !v->initialized)) {
    refuse(ErrorMessageT::UninitializedVariable, varName);
  }
  return *v;
}

EvalResultValue Resources::readString(std::string const& varName, EDirection direction) {
  Variable const& v = lookupForRead(varName, direction);
  if (v.type != VarType::string) {
    refuse(ErrorMessageT::ReadTypeMismatch, str(v.type), "string");
  }
  // Register numbers are handed out from 1 upwards, so -1 cannot be mistaken for one: the result
  // lies in the value, not in a register.
  return {VarType::string, v.subType, Value(v.value.toString()), AsmRegister(-1)};
}

EvalResultValue Resources::readWave(std::string const& varName, EDirection direction) {
  Variable const& v = lookupForRead(varName, direction);
  if (v.type != VarType::wave) {
    refuse(ErrorMessageT::ReadTypeMismatch, str(v.type), "wave");
  }
  return {VarType::wave, v.subType, Value(v.value.toString()), AsmRegister(-1)};
}

EvalResultValue Resources::readConst(std::string const& varName, EDirection direction) {
  Variable const& v = lookupForRead(varName, direction);
  if (v.type != VarType::const_) {
    refuse(ErrorMessageT::WriteTypeMismatch, "const", str(v.type));
  }
  return {VarType::const_, v.subType, v.value, AsmRegister(-1)};
}

EvalResultValue Resources::readCvar(std::string const& varName, EDirection direction) {
  Variable const& v = lookupForRead(varName, direction);
  if (v.type != VarType::cvar) {
    refuse(ErrorMessageT::WriteTypeMismatch, "CVAR", str(v.type));
  }
  return {VarType::cvar, v.subType, v.value, AsmRegister(-1)};
}

// One step of the walk from a return statement out to its function. Running out of parents means
// that there is no function around it.
std::shared_ptr<Resources> Resources::enclosingForReturn() const {
  auto p = parent.lock();
  if (!p) {
    refuse(ErrorMessageT::ReturnOutsideFunction);
  }
  return p;
}

// Nested scopes do not answer themselves; the nearest function scope decides.
VarType Resources::getReturnType() const {
  return isFunctionScope() ? returnType : enclosingForReturn()->getReturnType();
}

// A scope in a trial run ignores the call, so the value of the real run is not disturbed.
void Resources::setReturnValue(Value const& value) {
  if (trialRun) {
    return;
  }
  if (!isFunctionScope()) {
    // Going outwards first means that a return outside a function throws before a scope has been
    // changed.
    enclosingForReturn()->setReturnValue(value);
  }
  // Every scope on the way keeps the value as well.
  returnValue = value;
}

void Resources::setReturnValue(double value) { setReturnValue(Value(value)); }

Value Resources::getReturnValue() const {
  return isFunctionScope() ? returnValue : enclosingForReturn()->getReturnValue();
}

// Works like setReturnValue, outermost scope first, but also takes effect in a trial run.
void Resources::setReturnReg(int reg) {
  if (!isFunctionScope()) {
    enclosingForReturn()->setReturnReg(reg);
  }
  returnReg = AsmRegister(reg);
}

int Resources::getReturnReg() const {
  return isFunctionScope() ? static_cast<int>(returnReg) : enclosingForReturn()->getReturnReg();
}

std::shared_ptr<Resources::Function> Resources::addFunction(std::string const& functionName,
                                                            std::string const& argString, VarType type) {
  // Throws if no shared pointer owns this scope, before anything is added. The function keeps the
  // pointer weakly, as its scope's parent.
  auto self = shared_from_this();
  // Only this scope is checked, so an inner scope may define a function again that exists further
  // out. Signatures are compared loosely: f(const) clashes with an existing f(var).
  if (functionExistsInScope(functionName, argString)) {
    refuse(ErrorMessageT::AlreadyDefined, functionName);
  }
  auto function = std::make_shared<Function>(functionName, argString, type, self);
  functions.push_back(function);
  return function;
}

bool Resources::functionExistsInScope(std::string const& functionName, std::string const& argString) const {
  for (auto const& f : functions) {
    if (f->name == functionName && f->sameArgString(argString)) {
      return true;
    }
  }
  return false;
}

// The first match wins, in order of definition and from the inner scope outwards; null when no
// scope has one.
std::shared_ptr<Resources::Function> Resources::getFunction(std::string const& functionName,
                                                            std::string const& argString) const {
  for (auto const& f : functions) {
    if (f->name == functionName && f->sameArgString(argString)) {
      return f;
    }
  }
  auto const p = parent.lock();
  return p ? p->getFunction(functionName, argString) : nullptr;
}

bool Resources::functionExists(std::string const& functionName, std::string const& argString) const {
  // An empty argString asks for the name alone, while "()" is a signature and is compared like
  // others.
  if (!argString.empty()) {
    return getFunction(functionName, argString) != nullptr;
  }
  for (auto const& f : functions) {
    if (f->name == functionName) {
      return true;
    }
  }
  auto const p = parent.lock();
  return p && p->functionExists(functionName, argString);
}

// Lists entries such as "f(var)", inner scopes first. An outer function with the same signature as
// an inner one is listed too.
std::vector<std::string> Resources::getPossibleFunctions(std::string const& functionName) const {
  std::vector<std::string> result;
  for (auto const& f : functions) {
    if (f->name == functionName) {
      result.push_back(f->name + f->argString);
    }
  }
  if (auto const p = parent.lock()) {
    auto outer = p->getPossibleFunctions(functionName);
    result.insert(result.end(), outer.begin(), outer.end());
  }
  return result;
}

// The counter belongs to the thread, not to the scope, so variables of different scopes do not
// share a number within one compilation.
int Resources::getRegisterNumber() { return GlobalResources::regNumber++; }

int Resources::getRegister(std::string const& varName) {
  Variable* v = getVariable(varName);
  if (v == nullptr) {
    refuse(ErrorMessageT::UninitializedVariable, varName);
  }
  // Register 0 always reads zero and cannot hold a variable, so it counts as not assigned. The
  // number drawn below is stored, and later calls return the same one.
  if (v->reg.isValid() && static_cast<int>(v->reg) != 0) {
    return v->reg;
  }
  int const reg = getRegisterNumber();
  v->reg = AsmRegister(reg);
  return reg;
}

// One counter serves all prefixes: "loop" followed by an empty prefix gives loop0 and then label1.
std::string Resources::newLabel(std::string const& prefix) {
  return (prefix.empty() ? std::string("label") : prefix) + std::to_string(GlobalResources::labelIndex++);
}

std::string Resources::toString() const {
  std::ostringstream out;
  out << "scope " << name << " (" << static_cast<void const*>(this) << ", ";
  switch (state) {
    case Loop:
      out << "Loop";
      break;
    case Branch:
      out << "Branch";
      break;
    case LoopedBranch:
      out << "LoopedBranch";
      break;
    case Plain:
      break;
  }
  if (trialRun) {
    out << " L";
  }
  out << ")\n" << std::string(36, '-') << "\n";
  // The static scope ends with the predeclared "false"; its constants are not
  // worth listing, so a scope that holds it lists only what follows it.
  std::size_t first = 0;
  // With the variables true, false and x, first becomes 2 and only x is listed; without a "false"
  // it stays 0 and everything is listed.
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (variables[i].name == "false") {
      first = i + 1;
    }
  }
  for (std::size_t i = first; i < variables.size(); ++i) {
    Variable const& v = variables[i];
    switch (v.type) {
      case VarType::var:
        out << "v: " << v.name << "(Reg: " << static_cast<int>(v.reg) << ")\n";
        break;
      case VarType::string:
        out << "s: " << v.name << " -> " << v.value.toString() << "\n";
        break;
      case VarType::const_:
        out << "c: " << v.name << " -> " << v.value.toDouble() << "\n";
        break;
      case VarType::wave:
        out << "w: " << v.name << " -> " << v.value.toString() << "\n";
        break;
      case VarType::cvar:
        out << "cv:" << v.name << " -> " << v.value.toDouble() << "\n";
        break;
      case VarType::notype:
      case VarType::void_:
        out << "?: " << v.name << "\n";
        break;
    }
  }
  for (auto const& f : functions) {
    out << "f: " << f->name << f->argString << "\n";
  }
  out << "\n";
  return out.str();
}

// Parents print first, so the output runs from the outermost scope down to this one.
void Resources::print() const {
  if (auto const p = parent.lock()) {
    p->print();
  }
  std::cout << toString();
}

// Prints the descendants depth first, without this scope. Function scopes are not among the
// children and do not appear.
void Resources::printScopes() const {
  for (auto const& child : children) {
    std::cout << child->toString();
    child->printScopes();
  }
}

void Resources::printAll() const {
  std::cout << toString();
  printScopes();
}

// ---------------------------------------------------------------------------
// User functions

Resources::Function::Function(std::string functionName, std::string signature, VarType type,
                              std::weak_ptr<Resources> parentScope)
    : name(std::move(functionName)),
      argString(std::move(signature)),
      returnType(type),
      scope(std::make_shared<Resources>(name, std::move(parentScope))) {
  // getReturnType stops at the function's scope and reads the type there, so the scope needs its
  // own copy.
  scope->returnType = returnType;
}

void Resources::Function::addArgument(std::string const& argumentName, VarType type) {
  switch (type) {
    case VarType::var:
      // A var argument is known only at run time, so a result that must be known while compiling
      // cannot be built from it; void and var remain.
      if (returnType != VarType::void_ && returnType != VarType::var) {
        refuse(ErrorMessageT::VarArgumentWithReturn, name, str(returnType));
      }
      scope->addVar(argumentName, VarSubType::arg);
      break;
    case VarType::string:
      scope->addString(argumentName, VarSubType::arg);
      break;
    case VarType::const_:
      scope->addConst(argumentName, VarSubType::arg);
      break;
    case VarType::wave:
      scope->addWave(argumentName, VarSubType::arg);
      break;
    case VarType::cvar:
      scope->addCvar(argumentName, VarSubType::arg);
      break;
    case VarType::notype:
    case VarType::void_:
      refuse(ErrorMessageT::InvalidArgumentType, str(type), name, argumentName, "const, cvar, string, wave or var");
  }
  // Recorded apart from the scope, because resetScope builds the arguments again from this list. A
  // repeated name has already been refused by the scope and does not get here.
  Variable& argument = arguments.emplace_back(argumentName, type);
  argument.initialized = true;
}

void Resources::Function::addArguments(std::shared_ptr<Expression> const& params) {
  if (!params) {
    return;
  }
  // Several parameters arrive as a list node, whose empty entries are skipped; a single one
  // arrives as the parameter node itself.
  if (params->type == ePARAMLIST) {
    for (auto const& param : params->children) {
      if (param) {
        addArgument(param->name, param->varType);
      }
    }
  } else {
    addArgument(params->name, params->varType);
  }
}

// Gives the function a fresh scope with just its arguments; local variables, nested scopes and
// state of the old one are gone. The return type, value and register are carried over, so they
// must be read before the old scope is released.
void Resources::Function::resetScope() {
  VarType const savedType = scope->returnType;
  Value const savedValue = scope->returnValue;
  int const savedReg = scope->returnReg;
  auto const parentScope = scope->parent.lock();
  scope.reset();
  scope = std::make_shared<Resources>(name + argString, parentScope);
  for (auto const& argument : arguments) {
    // Goes past addVar, so no register number is drawn here; getRegister assigns one when it is
    // asked for.
    Variable& v = scope->variables.emplace_back(argument.name, argument.type);
    v.initialized = true;
  }
  scope->returnType = savedType;
  scope->returnValue = savedValue;
  scope->returnReg = AsmRegister(savedReg);
}

bool Resources::Function::sameArgString(std::string const& other) const {
  // "()" is a function that takes whatever it is given.
  if (argString.size() < 3) {
    return true;
  }
  auto normalise = [](std::string text) {
    // The order matters: "(cvar)" becomes "(const)" and then "(var)", whereas the reverse order
    // would stop at "(const)". The three numeric types thus count as equal, while string and wave
    // must match.
    boost::algorithm::replace_all(text, "cvar", "const");
    boost::algorithm::replace_all(text, "const", "var");
    return text;
  };
  return normalise(argString) == normalise(other);
}

bool Resources::Function::isSame(std::string const& otherName, std::string const& other) const {
  return name == otherName && sameArgString(other);
}

void Resources::Function::addBody(std::shared_ptr<Expression> const& tree) { body = copyExpression(tree); }

}  // namespace tolva
