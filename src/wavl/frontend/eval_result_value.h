#pragma once

#include "wavl/common/asm_register.h"
#include "wavl/common/value.h"
#include "wavl/frontend/var_type.h"

namespace tolva {

// One evaluated value as the evaluator and the symbol tables hand it around.
struct EvalResultValue {
  VarType varType = VarType::notype;
  VarSubType subType = VarSubType::none;
  Value value;
  AsmRegister reg{-1};
};

}  // namespace tolva
