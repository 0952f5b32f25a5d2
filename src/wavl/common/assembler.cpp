#include "wavl/common/assembler.h"

#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

#include "base/utils/never_destroyed.h"

namespace tolva {

std::map<std::string, Assembler::Command> const& cmdMap =
    neverDestroyed<std::map<std::string, Assembler::Command>>(std::map<std::string, Assembler::Command>{
        {"end", Assembler::end},     {"nop", Assembler::nop},       {"msg", Assembler::msg},
        {"err", Assembler::err},     {"prf", Assembler::prf},       {"wvf", Assembler::wvf},
        {"wvfi", Assembler::wvfi},   {"wvfs", Assembler::wvfs},     {"addi", Assembler::addi},
        {"addiu", Assembler::addiu}, {"addr", Assembler::addr},     {"subr", Assembler::subr},
        {"andr", Assembler::andr},   {"orr", Assembler::orr},       {"xnorr", Assembler::xnorr},
        {"ssl", Assembler::ssl},     {"ssr", Assembler::ssr},       {"xorr", Assembler::xorr},
        {"andi", Assembler::andi},   {"andiu", Assembler::andiu},   {"ori", Assembler::ori},
        {"oriu", Assembler::oriu},   {"xnori", Assembler::xnori},   {"xnoriu", Assembler::xnoriu},
        {"ld", Assembler::ld},       {"wtrig", Assembler::wtrig},   {"wprf", Assembler::wprf},
        {"wwvfq", Assembler::wwvfq}, {"wwvf", Assembler::wwvf},     {"cwvf", Assembler::cwvf},
        {"brz", Assembler::brz},     {"brnz", Assembler::brnz},     {"brgz", Assembler::brgz},
        {"st", Assembler::st},       {"trap", Assembler::trap},     {"irpt", Assembler::irpt},
        {"cwvfr", Assembler::cwvfr}, {"wvfe", Assembler::wvfe},     {"wvfei", Assembler::wvfei},
        {"wvfet", Assembler::wvfet}, {"wtrigi", Assembler::wtrigi}, {"jmp", Assembler::jmp},
        {"sync", Assembler::sync},
    });

namespace {

struct Properties {
  int layout;
  int cycles;
  int useClass;
  int slots;
};

Properties propertiesOf(Assembler::Command command) {
  using A = Assembler;
  switch (command) {
    case A::nop:
      return {3, 1, 0, 0};
    case A::prf:
    case A::wvf:
    case A::wvfi:
    case A::wtrig:
      return {3, 1, 1, 3};
    case A::wvfs:
      return {3, 1, 1, 1};
    case A::addi:
    case A::addiu:
    case A::andi:
    case A::andiu:
    case A::ori:
    case A::oriu:
    case A::xnori:
    case A::xnoriu:
      return {3, 1, 3, 4};
    case A::addr:
    case A::subr:
    case A::andr:
    case A::orr:
    case A::xnorr:
    case A::ssl:
    case A::ssr:
    case A::xorr:
      return {3, 1, 7, 3};
    case A::ld:
      return {1, 1, 2, 2};
    case A::wprf:  // also wwvfq
    case A::wwvf:
    case A::cwvf:
    case A::trap:
    case A::irpt:
    case A::wtrigi:
    case A::jmp:
    case A::sync:
      return {4, 1, 0, 0};
    case A::brz:
    case A::brnz:
    case A::brgz:
      return {4, 3, 1, 1};
    case A::st:
    case A::cwvfr:
    case A::wvfe:
    case A::wvfet:
      return {4, 1, 1, 1};
    case A::wvfei:
      return {4, 1, 1, 0};
    case A::none:
    case A::end:
    case A::label:
    case A::msg:
    case A::comment:
    case A::err:
      break;
  }
  return {0, 0, 0, 0};  // also for a number that names no command
}

}  // namespace

Immediate::operator int() const {
  switch (value_.index()) {
    case 0:
      return static_cast<int>(std::get<0>(value_).value);
    case 1:
      return std::get<1>(value_);
    default:
      return -1;
  }
}

std::string toString(Immediate const& immediate) {
  switch (immediate.value_.index()) {
    case 0:
      return std::to_string(std::get<0>(immediate.value_).value);
    case 1:
      return std::to_string(std::get<1>(immediate.value_));
    default:
      return std::get<2>(immediate.value_);
  }
}

std::ostream& operator<<(std::ostream& out, Immediate const& immediate) { return out << toString(immediate); }

Assembler::Command Assembler::commandFromString(std::string const& text) {
  auto const found = cmdMap.find(boost::algorithm::to_lower_copy(text));
  return found == cmdMap.end() ? none : found->second;
}

namespace {

// Each code's mnemonic, the first in name order where codes share one.
std::vector<std::pair<Assembler::Command, std::string>> const& mnemonics() {
  static std::vector<std::pair<Assembler::Command, std::string>> const& table =
      neverDestroyed<std::vector<std::pair<Assembler::Command, std::string>>>([] {
        std::vector<std::pair<Assembler::Command, std::string>> made;
        for (auto const& [mnemonic, code] : cmdMap) {
          bool known = false;
          for (auto const& entry : made) known = known || entry.first == code;
          if (!known) made.emplace_back(code, mnemonic);
        }
        return made;
      }());
  return table;
}

std::string const& mnemonicOf(Assembler::Command command) {
  static std::string const& nothing = neverDestroyed<std::string>();
  for (auto const& [code, mnemonic] : mnemonics()) {
    if (code == command) return mnemonic;
  }
  return nothing;
}

}  // namespace

std::string Assembler::commandToString(Command command) { return mnemonicOf(command); }

int Assembler::getOpcodeType(Command command) { return propertiesOf(command).layout; }
int Assembler::getCycles(Command command) { return propertiesOf(command).cycles; }
int Assembler::getCmdType(Command command) { return propertiesOf(command).useClass; }
int Assembler::getRegisterOrder(Command command) { return propertiesOf(command).slots; }

std::string Assembler::str(bool withComment) const {
  if (command == label) {
    return labelName + ":";
  }
  std::string text;
  text.reserve(32 + labelName.size() + (withComment ? commentText.size() : 0));
  text += '\t';
  text += mnemonicOf(command);
  for (auto const& lead : leadImmediates) {
    text += ' ';
    text += toString(lead);
    text += ',';
  }
  for (auto const* reg : {&dstReg, &firstReg, &srcReg}) {
    if (reg->isValid()) {
      text += " R";
      text += std::to_string(static_cast<int>(*reg));
      text += ',';
    }
  }
  for (auto const& immediate : immediates) {
    text += ' ';
    text += toString(immediate);
    text += ',';
  }
  if (!labelName.empty()) {
    text += ' ';
    text += labelName;
  }
  if (text.back() == ',') text.pop_back();
  if (withComment && (command == comment || !commentText.empty())) {
    if (text.size() < 25) text.resize(25, ' ');
    text += "// ";
    text += commentText;
  }
  return text;
}

AsmRegister Assembler::highestRegisterNumber() const {
  AsmRegister highest;
  for (auto const* reg : {&srcReg, &dstReg, &firstReg}) {
    if (reg->isValid() && (!highest.isValid() || static_cast<int>(*reg) > static_cast<int>(highest))) {
      highest = *reg;
    }
  }
  return highest;
}

}  // namespace tolva
