/*
 * Turns declared types and subtypes into text and works out the type two operands give together.
 * Main types go through a lookup table and subtypes through a fixed precedence; the names printed
 * here also fill the message thrown when a pair cannot be looked up. Nothing keeps state, and
 * operand order matters for main types but not for subtypes.
 */
#include "wavl/frontend/var_type.h"

#include <array>

#include "wavl/common/error_messages.h"

namespace tolva {

std::string str(VarType type) {
  switch (type) {
    case VarType::void_:
      return "void";
    case VarType::var:
      return "var";
    case VarType::string:
      return "string";
    case VarType::const_:
      return "const";
    case VarType::wave:
      return "wave";
    case VarType::cvar:
      return "cvar";
    case VarType::notype:
      break;
  }
  return "notype";  // also for a number that names no type
}

std::string str(VarSubType type) {
  switch (type) {
    case VarSubType::bool_:
      return "bool";
    case VarSubType::arg:
      return "arg";
    case VarSubType::vect:
      return "vect";
    case VarSubType::none:
      break;
  }
  return "none";  // also for a number that names no subtype
}

VarType combine(VarType first, VarType second) {
  using enum VarType;
  // Rows: first operand void..cvar; columns: second operand notype..cvar.
  static constexpr std::array<std::array<VarType, 7>, 6> table{{
      {void_, void_, var, string, var, wave, var},
      {var, void_, var, string, var, wave, var},
      {string, void_, var, string, string, wave, string},
      {const_, void_, var, wave, const_, wave, cvar},
      {wave, void_, var, wave, wave, wave, wave},
      {cvar, void_, var, wave, cvar, wave, cvar},
  }};
  // The row is a - 1 because notype has none: as first operand it simply yields the second. const_
  // then string reads table[3][3], wave, while string then const_ reads table[2][4], string.
  auto const a = static_cast<std::int32_t>(first);
  auto const b = static_cast<std::int32_t>(second);
  if (a >= 0 && a <= 6 && b >= 0 && b <= 6) {
    return a == 0 ? second : table[a - 1][b];
  }
  throw VarTypeException(ErrorMessages::format(ErrorMessageT::CannotCombineTypes, str(first), str(second)));
}

// Precedence is arg, then bool_; vect survives only beside none.
VarSubType combine(VarSubType first, VarSubType second) {
  if (first == VarSubType::none) {
    return second;
  }
  if (second == VarSubType::none) {
    return first;
  }
  if (first == VarSubType::arg || second == VarSubType::arg) {
    return VarSubType::arg;
  }
  if (first == VarSubType::bool_ || second == VarSubType::bool_) {
    return VarSubType::bool_;
  }
  return VarSubType::none;
}

}  // namespace tolva
