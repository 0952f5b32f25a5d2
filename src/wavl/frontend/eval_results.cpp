/*
 * Each overload fills in what its caller left out (sub-type none, an empty Value, register -1) and
 * passes the result on until the EvalResultValue form stores it.
 */
#include "wavl/frontend/eval_results.h"

namespace tolva {

EvalResults::EvalResults(VarType type) { setValue(type); }

void EvalResults::setValue(VarType type) { setValue(type, VarSubType::none, Value(), AsmRegister(-1)); }

void EvalResults::setValue(VarType type, AsmRegister reg) { setValue(type, VarSubType::none, Value(), reg); }

void EvalResults::setValue(VarType type, Value const& value) {
  setValue(type, VarSubType::none, value, AsmRegister(-1));
}

void EvalResults::setValue(VarType type, Value const& value, AsmRegister reg) {
  setValue(type, VarSubType::none, value, reg);
}

void EvalResults::setValue(VarType type, VarSubType subType, Value const& value) {
  setValue(type, subType, value, AsmRegister(-1));
}

// Register and constant travel in one record, so both may be set; -1 stands for no register.
void EvalResults::setValue(VarType type, VarSubType subType, Value const& value, AsmRegister reg) {
  setValue(EvalResultValue{type, subType, value, reg});
}

void EvalResults::setValue(VarType type, std::string const& text) { setValue(type, Value(text)); }

void EvalResults::setValue(double value) { setValue(VarType::const_, Value(value)); }

void EvalResults::setValue(Value const& value) { setValue(VarType::const_, value); }

// Only values is replaced; instructions, node and waveform stay. The argument must not be an
// element of values, which assign does not allow.
void EvalResults::setValue(EvalResultValue const& value) { values.assign(1, value); }

}  // namespace tolva
