#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "wavl/common/asm_register.h"

namespace tolva {

namespace detail {
// A device address: an unsigned word kept apart from plain numbers.
template <class T>
struct AddressImpl {
  T value = 0;
  bool operator==(AddressImpl const&) const = default;
};
}  // namespace detail

// An operand after the registers (or before them, for wvfs): an address, a
// signed number, or a name or message text.
class Immediate {
 public:
  Immediate(detail::AddressImpl<unsigned int> address) : value_(address) {}
  Immediate(unsigned int address) : value_(detail::AddressImpl<unsigned int>{address}) {}
  Immediate(int number) : value_(number) {}
  Immediate(std::string text) : value_(std::move(text)) {}
  Immediate(char const* text) : value_(std::string(text)) {}

  // An address as the signed word it is; a text gives -1.
  operator int() const;
  bool operator==(Immediate const& other) const { return value_ == other.value_; }
  std::size_t index() const { return value_.index(); }

 private:
  friend std::string toString(Immediate const& immediate);
  std::variant<detail::AddressImpl<unsigned int>, int, std::string> value_;
};

std::string toString(Immediate const& immediate);
std::ostream& operator<<(std::ostream& out, Immediate const& immediate);

// One sequencer instruction, or a label, comment or placeholder entry.
struct Assembler {
  enum Command : std::int32_t {
    none = -1,
    end = 0x00000000,
    nop = 0x00000001,
    label = 2,
    msg = 0x00000003,
    comment = 4,
    err = 0x00000005,
    prf = 0x10000000,
    wvf = 0x20000000,
    wvfi = 0x30000000,
    wvfs = 0x30000001,
    addi = 0x40000000,
    addiu = 0x50000000,
    addr = 0x60000000,
    subr = 0x60000001,
    andr = 0x60000002,
    orr = 0x60000003,
    xnorr = 0x60000004,
    ssl = 0x60000005,
    ssr = 0x60000006,
    xorr = 0x60000007,
    andi = 0x70000000,
    andiu = static_cast<std::int32_t>(0x80000000u),
    ori = static_cast<std::int32_t>(0x90000000u),
    oriu = static_cast<std::int32_t>(0xa0000000u),
    xnori = static_cast<std::int32_t>(0xb0000000u),
    xnoriu = static_cast<std::int32_t>(0xc0000000u),
    ld = static_cast<std::int32_t>(0xd0000000u),
    wtrig = static_cast<std::int32_t>(0xe0000000u),
    wprf = static_cast<std::int32_t>(0xf0000000u),
    wwvfq = static_cast<std::int32_t>(0xf0000000u),
    wwvf = static_cast<std::int32_t>(0xf1000000u),
    cwvf = static_cast<std::int32_t>(0xf2000000u),
    brz = static_cast<std::int32_t>(0xf3000000u),
    brnz = static_cast<std::int32_t>(0xf4000000u),
    brgz = static_cast<std::int32_t>(0xf5000000u),
    st = static_cast<std::int32_t>(0xf6000000u),
    trap = static_cast<std::int32_t>(0xf7000000u),
    irpt = static_cast<std::int32_t>(0xf8000000u),
    cwvfr = static_cast<std::int32_t>(0xf9000000u),
    wvfe = static_cast<std::int32_t>(0xfa000000u),
    wvfei = static_cast<std::int32_t>(0xfb000000u),
    wvfet = static_cast<std::int32_t>(0xfc000000u),
    wtrigi = static_cast<std::int32_t>(0xfd000000u),
    jmp = static_cast<std::int32_t>(0xfe000000u),
    sync = static_cast<std::int32_t>(0xff000000u),
  };

  // The dummy flag of a `wvfs` play: a dummy play keeps the sequencer busy
  // without output.
  enum PlayDummyType : std::int32_t { playNormal = 0, playDummy = 1 };

  // Mnemonics are case-insensitive; unknown ones give `none`.
  static Command commandFromString(std::string const& text);
  // The first mnemonic in name order with that code; "" for none.
  static std::string commandToString(Command command);
  static int getOpcodeType(Command command);
  static int getCycles(Command command);
  static int getCmdType(Command command);
  static int getRegisterOrder(Command command);

  // The assembler text: "<tab>mnemonic operands", a label as "name:"; with
  // `withComment` the comment follows in a column of its own.
  std::string str(bool withComment) const;
  AsmRegister highestRegisterNumber() const;

  Command command = none;
  AsmRegister srcReg;
  AsmRegister dstReg;
  AsmRegister firstReg;
  std::vector<Immediate> leadImmediates;
  std::vector<Immediate> immediates;
  std::string labelName;
  std::string commentText;
};

// Mnemonic to command code, for all 43 mnemonics.
extern std::map<std::string, Assembler::Command> const& cmdMap;

}  // namespace tolva
