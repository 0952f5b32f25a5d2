#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utils/never_destroyed.h"
#include "wavl/common/asm_register.h"
#include "wavl/common/value.h"
#include "wavl/frontend/eval_result_value.h"
#include "wavl/frontend/expression.h"
#include "wavl/frontend/var_type.h"

namespace tolva {

// Every refusal of the symbol tables; the text is a catalogue message.
class ResourcesException : public std::exception {
 public:
  explicit ResourcesException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "Resource Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// One scope of a compilation's symbol tables. Scopes form a tree, always held
// by shared pointer: a scope owns its sub-scopes and functions and refers to
// its parent weakly. Lookups go outward through the parents and end in the
// static scope, which holds the predeclared constants of the target; a name of
// the static scope can therefore be declared nowhere, while a name of an
// enclosing scope may be declared again (and is then hidden) in an inner one.
//
// Register numbers and label names are handed out from per-thread counters
// that every new root scope resets, so one compilation must stay on one thread.
class Resources : public std::enable_shared_from_this<Resources> {
 public:
  enum State : std::int32_t { Plain = 0, Loop = 1, Branch = 2, LoopedBranch = 3 };

  struct Variable {
    Variable(std::string variableName, VarType variableType)
        : type(variableType), name(std::move(variableName)) {}

    VarType type;
    VarSubType subType = VarSubType::none;
    Value value;
    AsmRegister reg{-1};
    std::string name;
    bool initialized = false;
    // Recomputed by every lookup: the lookup passed a scope in trial run, so
    // assignments mark the variable initialized but keep its value.
    bool touchedInTrial = false;
  };

  class Function;

  Resources(std::string scopeName, std::weak_ptr<Resources> parentScope);
  virtual ~Resources();

  Resources(Resources const&) = delete;
  Resources& operator=(Resources const&) = delete;

  // A child named "<this name>:<name>".
  std::shared_ptr<Resources> createSubScope(std::string const& subName);
  // Forgets the sub-scope made last, when it is `child`: what it declared is
  // gone once nothing else holds it.
  void dropSubScope(std::shared_ptr<Resources> const& child);
  void updateParent(std::shared_ptr<Resources> const& newParent);
  // The first state sticks; any further one makes the scope LoopedBranch.
  void setState(State newState);
  bool hasMain() const;

  // The variable visible under `name`, or null. The pointer stays valid until
  // the scope that holds the variable declares its next one.
  virtual Variable* getVariable(std::string const& name);
  bool variableExists(std::string const& name) const;
  // Declared in this scope itself, or predeclared.
  bool variableExistsInScope(std::string const& name) const;
  // Some scope from this one up to the declaring one runs conditionally or
  // repeatedly, so a compile-time value assigned here could not be trusted.
  bool variableDependsOnVar(std::string const& name) const;
  VarType getVariableType(std::string const& name);
  VarSubType getVariableSubType(std::string const& name);
  bool constIsSet(std::string const& name);

  void addVar(std::string const& name, VarSubType subType);
  void addString(std::string const& name, std::string const& text);
  void addString(std::string const& name, VarSubType subType);
  void addWave(std::string const& name, std::string const& waveName);
  void addWave(std::string const& name, VarSubType subType);
  void addConst(std::string const& name, double value, VarSubType subType);
  void addConst(std::string const& name, VarSubType subType);
  void addCvar(std::string const& name, double value, VarSubType subType);
  void addCvar(std::string const& name, VarSubType subType);

  void updateVar(std::string const& name);
  void updateString(std::string const& name, std::string const& text, VarSubType subType);
  void updateWave(std::string const& name, std::string const& waveName, VarSubType subType);
  void updateConst(std::string const& name, double value, VarSubType subType, bool reassign);
  void updateCvar(std::string const& name, double value, VarSubType subType);

  void checkVar(std::string const& name);
  EvalResultValue readString(std::string const& name, EDirection direction);
  EvalResultValue readWave(std::string const& name, EDirection direction);
  EvalResultValue readConst(std::string const& name, EDirection direction);
  EvalResultValue readCvar(std::string const& name, EDirection direction);

  // Return handling acts on the nearest enclosing function scope.
  void setReturnType(VarType type) { returnType = type; }
  VarType getReturnType() const;
  void setReturnValue(Value const& value);
  void setReturnValue(double value);
  Value getReturnValue() const;
  void setReturnReg(int reg);
  int getReturnReg() const;

  std::shared_ptr<Function> addFunction(std::string const& name, std::string const& argString, VarType type);
  bool functionExistsInScope(std::string const& name, std::string const& argString) const;
  std::shared_ptr<Function> getFunction(std::string const& name, std::string const& argString) const;
  bool functionExists(std::string const& name, std::string const& argString) const;
  std::vector<std::string> getPossibleFunctions(std::string const& name) const;

  static int getRegisterNumber();
  // The variable's register, given one on first use (register 0 counts as none).
  int getRegister(std::string const& name);
  // "<prefix><n>", or "label<n>" for an empty prefix.
  static std::string newLabel(std::string const& prefix);

  // Debug listing of this scope.
  std::string toString() const;
  // Listings on standard output: the enclosing chain, the sub-scopes, both.
  void print() const;
  void printScopes() const;
  void printAll() const;

  std::shared_ptr<Resources> staticScope;
  std::string name;
  std::weak_ptr<Resources> parent;
  State state = Plain;
  VarType returnType = VarType::notype;  // not notype: a function's own scope
  Value returnValue{0};
  AsmRegister returnReg{0};
  bool trialRun = false;
  bool caseMatched = false;
  std::vector<Variable> variables;
  std::vector<std::shared_ptr<Function>> functions;
  std::vector<std::shared_ptr<Resources>> children;

 private:
  Variable& declare(std::string const& name, VarType type);
  // Position of the variable declared under `name` in this scope itself, or
  // npos. A large scope (the static one holds hundreds of predeclared names)
  // is searched through an index by name, a small one by a scan.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t positionHere(std::string const& name) const;
  Variable& lookupForUpdate(std::string const& name, VarType type, char const* kind);
  Variable& lookupForRead(std::string const& name, EDirection direction);
  bool isFunctionScope() const { return returnType != VarType::notype; }
  std::shared_ptr<Resources> enclosingForReturn() const;

  // Position of the first variable of each name, for the first `indexed_`
  // variables; brought up to date by the next lookup after a declaration.
  mutable std::unordered_map<std::string, std::size_t> index_;
  mutable std::size_t indexed_ = 0;
};

// A user function: its signature, parameters, body and the scope a call runs
// in. Overloads differ in their signature, "(var, wave)" and so on; var,
// const and cvar parameters accept any of these three types.
class Resources::Function : public std::enable_shared_from_this<Resources::Function> {
 public:
  Function(std::string functionName, std::string signature, VarType type, std::weak_ptr<Resources> parentScope);

  void addArgument(std::string const& argumentName, VarType type);
  // A parameter list node, a single parameter, or nothing.
  void addArguments(std::shared_ptr<Expression> const& params);
  // A fresh scope for the next call, with the parameters declared again.
  void resetScope();
  bool sameArgString(std::string const& other) const;
  bool isSame(std::string const& otherName, std::string const& other) const;
  // Keeps a private copy of the body.
  void addBody(std::shared_ptr<Expression> const& tree);

  std::string name;
  std::string argString;
  VarType returnType;
  std::vector<Variable> arguments;
  std::shared_ptr<Resources> scope;
  std::shared_ptr<Expression> body;
};

// A fresh register of the compiling thread.
inline AsmRegister newRegister() { return AsmRegister(Resources::getRegisterNumber()); }

// Names of predeclared constants the symbol tables watch.
inline std::string const& constDeviceSampleRate = neverDestroyed<std::string>("DEVICE_SAMPLE_RATE");
inline std::string const& constAwgMonitorTrigger = neverDestroyed<std::string>("AWG_MONITOR_TRIGGER");
inline std::string const& constAwgIntegrationTrigger = neverDestroyed<std::string>("AWG_INTEGRATION_TRIGGER");
inline std::string const& constAwgIntegrationArm = neverDestroyed<std::string>("AWG_INTEGRATION_ARM");

}  // namespace tolva
