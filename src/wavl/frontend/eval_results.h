#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wavl/common/asm_list.h"
#include "wavl/common/asm_register.h"
#include "wavl/common/value.h"
#include "wavl/frontend/eval_result_value.h"
#include "wavl/frontend/var_type.h"

namespace tolva {

class Node;
struct WaveformFront;

// What evaluating one node of a program gives: its value (one per argument
// for an argument list; the last one is an expression's value), the
// instructions that compute it, the first placeholder node it made, and what
// enclosing constructs need to know. Results are made with std::make_shared
// and passed by shared pointer; merging copies values and instructions and
// shares node, waveform and array element.
struct EvalResults {
  EvalResults() = default;
  // One value of type `type` and nothing else.
  explicit EvalResults(VarType type);

  void addAssembler(AsmList::Asm const& entry) { asmList.append(entry); }
  void addAssembler(AsmList::Asm&& entry) { asmList.append(std::move(entry)); }

  // Each form replaces all values by exactly one. A register is passed as
  // an AsmRegister and a constant as a Value, so that a bare number says
  // which of the two it is.
  void setValue(VarType type);
  void setValue(VarType type, AsmRegister reg);
  void setValue(VarType type, Value const& value);
  void setValue(VarType type, Value const& value, AsmRegister reg);
  void setValue(VarType type, VarSubType subType, Value const& value);
  void setValue(VarType type, VarSubType subType, Value const& value, AsmRegister reg);
  void setValue(VarType type, std::string const& text);
  // A constant.
  void setValue(double value);
  void setValue(Value const& value);
  void setValue(EvalResultValue const& value);

  std::vector<EvalResultValue> values;
  AsmList asmList;
  bool returned = false;
  std::shared_ptr<Node> node;
  std::shared_ptr<WaveformFront> waveform;
  std::string text;
  // Only on the result of reading one sample of a waveform array: the
  // element as a `wave` result of sub-type `vect` holding the index.
  std::shared_ptr<EvalResults> arrayElement;
};

}  // namespace tolva
