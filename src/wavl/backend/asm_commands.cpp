/*
 * Builds assembler entries for the sequencer: a method fills in the operands of an instruction, in
 * many cases after checking its registers, and returns one entry or a short list in execution
 * order. Forms common to both generations are made here; the others go to the back end together
 * with the current line. The two-register, upper and wide-immediate instructions each funnel into
 * one private helper (regReg, upper, split). Source values pass through toInt32 before they become
 * immediates.
 */
#include "wavl/backend/asm_commands.h"

#include <cstdint>
#include <limits>

#include <boost/numeric/conversion/cast.hpp>

#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"

namespace tolva {

namespace {

// Sequences here count on this register reading as zero: it clears registers and addresses, starts
// constants and makes br unconditional.
AsmRegister const R0(0);

void checkRegisters(std::initializer_list<AsmRegister> registers, char const* name) {
  for (auto const& reg : registers) {
    if (!reg.isValid()) throw ResourcesException(ErrorMessages::format(ErrorMessageT::CommandWithoutRegister, name));
  }
}

// One instruction holds a signed 20-bit value, less one at each end.
bool fitsOneInstruction(int n) { return n >= -0x7ffff && n <= 0x7fffe; }

// Together with highBits this cuts a number at bit 12: 0x12345678 gives 0x678 and 0x12345. Going
// through unsigned makes the shift bring in zeros, so -1 gives 0xfff and 0xfffff, which still add
// up to the same 32 bits.
unsigned int lowBits(int n) { return static_cast<unsigned int>(n) & 0xfffu; }
unsigned int highBits(int n) { return static_cast<unsigned int>(n) >> 12; }

}  // namespace

// Copies the two settings it needs, so the configuration need not outlive this object. The device
// type picks the back end once, here.
AsmCommands::AsmCommands(AWGCompilerConfig const& config, std::shared_ptr<WavetableFront> table,
                         std::function<void(std::string const&)> callback)
    : wavetable(std::move(table)),
      impl(AsmCommandsImpl::getInstance(config.deviceType)),
      warningCallback(std::move(callback)),
      channelGrouping(config.channelGrouping) {}

AsmList::Asm AsmCommands::wprf() { return make(Assembler::wprf); }
AsmList::Asm AsmCommands::wwvfq() { return make(Assembler::wwvfq); }
AsmList::Asm AsmCommands::wwvf() { return make(Assembler::wwvf); }
AsmList::Asm AsmCommands::trap() { return make(Assembler::trap); }
AsmList::Asm AsmCommands::irpt() { return make(Assembler::irpt); }
AsmList::Asm AsmCommands::sync() { return make(Assembler::sync); }
AsmList::Asm AsmCommands::end() { return make(Assembler::end); }
AsmList::Asm AsmCommands::nop() { return make(Assembler::nop); }

AsmList::Asm AsmCommands::prf(AsmRegister a, AsmRegister b, int v) {
  checkRegisters({a, b}, "PRF");
  auto entry = make(Assembler::prf);
  entry.assembler.firstReg = a;
  entry.assembler.srcReg = b;
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommands::wtrig(AsmRegister a, AsmRegister b) {
  checkRegisters({a, b}, "WTRIG");
  auto entry = make(Assembler::wtrig);
  entry.assembler.firstReg = a;
  entry.assembler.srcReg = b;
  return entry;
}

AsmList::Asm AsmCommands::wtrigi(int v) {
  auto entry = make(Assembler::wtrigi);
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommands::cwvf(int v) {
  auto entry = make(Assembler::cwvf);
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommands::cwvfr(AsmRegister r) {
  auto entry = make(Assembler::cwvfr);
  entry.assembler.srcReg = r;
  return entry;
}

// keep ends up as disableOpt on the entry. The label is held by name, so its own entry need not
// exist yet.
AsmList::Asm AsmCommands::brnz(AsmRegister r, std::string const& label, bool keep) {
  checkRegisters({r}, "BRNZ");
  auto entry = make(Assembler::brnz);
  entry.assembler.srcReg = r;
  entry.assembler.labelName = label;
  entry.disableOpt = keep;
  return entry;
}

AsmList::Asm AsmCommands::brgz(AsmRegister r, std::string const& label, bool keep) {
  checkRegisters({r}, "BRGZ");
  auto entry = make(Assembler::brgz);
  entry.assembler.srcReg = r;
  entry.assembler.labelName = label;
  entry.disableOpt = keep;
  return entry;
}

AsmList::Asm AsmCommands::ld(AsmRegister r, Address addr) {
  checkRegisters({r}, "LD");
  auto entry = make(Assembler::ld);
  entry.assembler.dstReg = r;
  entry.assembler.immediates = {Immediate(addr)};
  return entry;
}

AsmList::Asm AsmCommands::st(AsmRegister r, Address addr) {
  checkRegisters({r}, "ST");
  auto entry = make(Assembler::st);
  entry.assembler.srcReg = r;
  entry.assembler.immediates = {Immediate(addr)};
  return entry;
}

AsmList::Asm AsmCommands::asmZero(AsmRegister r) {
  auto entry = make(Assembler::addi);
  entry.assembler.dstReg = r;
  entry.assembler.srcReg = R0;
  entry.assembler.immediates = {0};
  return entry;
}

AsmList::Asm AsmCommands::asmOne(AsmRegister r) {
  auto entry = asmZero(r);
  entry.assembler.immediates = {1};
  return entry;
}

// The index counts from address 64, so i = 4 stores zero to 68, an address syncAlvek also uses.
AsmList::Asm AsmCommands::asmWtrigLSPlaceholder(int i) {
  auto entry = make(Assembler::st);
  entry.assembler.srcReg = R0;
  entry.assembler.immediates = {64 + i};
  return entry;
}

AsmList::Asm AsmCommands::asmLabel(std::string const& name) {
  AsmList::Asm entry(Assembler::label, 0);
  entry.assembler.labelName = name;
  return entry;
}

AsmList::Asm AsmCommands::asmMessage(std::string const& text, bool isError) {
  AsmList::Asm entry(isError ? Assembler::err : Assembler::msg, 0);
  entry.assembler.immediates = {Immediate(text)};
  return entry;
}

// The first register is both operand and result, which is why it goes into firstReg and no dstReg
// is set.
AsmList::Asm AsmCommands::regReg(Assembler::Command command, AsmRegister a, AsmRegister b, char const* name) {
  checkRegisters({a, b}, name);
  auto entry = make(command);
  entry.assembler.firstReg = a;
  entry.assembler.srcReg = b;
  return entry;
}

AsmList::Asm AsmCommands::addr(AsmRegister a, AsmRegister b) { return regReg(Assembler::addr, a, b, "addr"); }
AsmList::Asm AsmCommands::subr(AsmRegister a, AsmRegister b) { return regReg(Assembler::subr, a, b, "subr"); }
AsmList::Asm AsmCommands::andr(AsmRegister a, AsmRegister b) { return regReg(Assembler::andr, a, b, "andr"); }
AsmList::Asm AsmCommands::orr(AsmRegister a, AsmRegister b) { return regReg(Assembler::orr, a, b, "orr"); }
AsmList::Asm AsmCommands::xnorr(AsmRegister a, AsmRegister b) { return regReg(Assembler::xnorr, a, b, "xnorr"); }

// The immediate is meant for the bits from 12 up and is stored unshifted: to add 0x123000, pass
// 0x123.
AsmList::Asm AsmCommands::upper(Assembler::Command command, AsmRegister d, AsmRegister s, Immediate v,
                                char const* name) {
  checkRegisters({d, s}, name);
  auto entry = make(command);
  entry.assembler.dstReg = d;
  entry.assembler.srcReg = s;
  entry.assembler.immediates = {std::move(v)};
  return entry;
}

AsmList::Asm AsmCommands::addiu(AsmRegister d, AsmRegister s, Immediate v) {
  return upper(Assembler::addiu, d, s, std::move(v), "addiu");
}
AsmList::Asm AsmCommands::andiu(AsmRegister d, AsmRegister s, Immediate v) {
  return upper(Assembler::andiu, d, s, std::move(v), "andiu");
}
AsmList::Asm AsmCommands::oriu(AsmRegister d, AsmRegister s, Immediate v) {
  return upper(Assembler::oriu, d, s, std::move(v), "oriu");
}
AsmList::Asm AsmCommands::xnoriu(AsmRegister d, AsmRegister s, Immediate v) {
  return upper(Assembler::xnoriu, d, s, std::move(v), "xnoriu");
}

// The range test comes first, so a number that fits costs no extra entry or register.
AsmList AsmCommands::split(Assembler::Command command, AsmRegister d, AsmRegister s, Immediate const& v) {
  std::string const name = Assembler::commandToString(command);
  checkRegisters({d, s}, name.c_str());
  int const n = static_cast<int>(v);
  if (fitsOneInstruction(n)) {
    auto entry = make(command);
    entry.assembler.dstReg = d;
    entry.assembler.srcReg = s;
    entry.assembler.immediates = {n};
    AsmList single;
    single.append(std::move(entry));
    return single;
  }
  AsmList result;
  // An addition can take the constant in two parts without a spare register: for n = 0x123456 it
  // adds 0x456 to s and then 0x123 in the upper bits. This also works when d and s are the same,
  // since s is read only by the first step.
  if (command == Assembler::addi) {
    auto low = make(Assembler::addi);
    low.assembler.dstReg = d;
    low.assembler.srcReg = s;
    low.assembler.immediates = {static_cast<int>(lowBits(n))};
    result.append(low);
    result.append(upper(Assembler::addiu, d, d, Immediate(highBits(n)), "addiu"));
    return result;
  }
  // The constant is built in a register of its own and then combined with s.
  // Built in d it would overwrite s when both are the same register, so that
  // case takes a fresh one.
  AsmRegister const built = d == s ? AsmRegister(Resources::getRegisterNumber()) : d;
  auto low = make(Assembler::addi);
  low.assembler.dstReg = built;
  low.assembler.srcReg = R0;
  low.assembler.immediates = {Immediate(lowBits(n))};
  result.append(low);
  result.append(upper(Assembler::addiu, built, built, Immediate(highBits(n)), "addiu"));
  Assembler::Command const combine = command == Assembler::andi  ? Assembler::andr
                                     : command == Assembler::ori ? Assembler::orr
                                                                 : Assembler::xnorr;
  auto last = make(combine);
  // The result lands in d because the two-register form writes its first operand. With distinct
  // registers d holds the constant and s is the other operand; with d == s, d still holds the
  // input and built has the constant. The order does not matter, as and, or and xnor are
  // commutative.
  last.assembler.firstReg = d;
  last.assembler.srcReg = d == s ? built : s;
  result.append(last);
  return result;
}

AsmList AsmCommands::addi(AsmRegister d, AsmRegister s, Immediate v) { return split(Assembler::addi, d, s, v); }
AsmList AsmCommands::andi(AsmRegister d, AsmRegister s, Immediate v) { return split(Assembler::andi, d, s, v); }
AsmList AsmCommands::ori(AsmRegister d, AsmRegister s, Immediate v) { return split(Assembler::ori, d, s, v); }
AsmList AsmCommands::xnori(AsmRegister d, AsmRegister s, Immediate v) { return split(Assembler::xnori, d, s, v); }

// Does not test the range as addi does: 5 gives low 5 and high 0, and -1 gives 0xfff and 0xfffff.
// disableOpt is set on both entries, so that the pair is marked to be left as it is.
AsmList AsmCommands::addi32(AsmRegister d, AsmRegister s, Immediate v) {
  checkRegisters({d, s}, "addi32");
  int const n = static_cast<int>(v);
  auto low = make(Assembler::addi);
  low.assembler.dstReg = d;
  low.assembler.srcReg = s;
  low.assembler.immediates = {Immediate(lowBits(n))};
  low.disableOpt = true;
  auto high = upper(Assembler::addiu, d, d, Immediate(highBits(n)), "addi32");
  high.disableOpt = true;
  return AsmList{low, high};
}

int AsmCommands::toInt32(Value const& v) {
  // An empty callback drops the warning but not the saturation.
  auto const outOfRange = [&](int saturated) {
    if (warningCallback) warningCallback(ErrorMessages::format(ErrorMessageT::ValueOutOfBitRange, v.toDouble(), 32));
    return saturated;
  };
  // From 2^31 up to 2^32 a value gives its 32-bit pattern (Value::toInt);
  // beyond that it saturates.
  try {
    // A value of 2^33 leaves through the first handler as 2147483647, and -2^33 through the second
    // as -2147483648; other exceptions pass to the caller.
    return v.toInt();
  } catch (boost::numeric::positive_overflow const&) {
    return outOfRange(std::numeric_limits<int>::max());
  } catch (boost::numeric::negative_overflow const&) {
    return outOfRange(std::numeric_limits<int>::min());
  }
}

// The explicit Immediate picks the other overload, so after its conversion a Value takes the same
// path as a number.
AsmList AsmCommands::addi(AsmRegister d, AsmRegister s, Value const& v) { return addi(d, s, Immediate(toInt32(v))); }
AsmList::Asm AsmCommands::addiu(AsmRegister d, AsmRegister s, Value const& v) {
  return addiu(d, s, Immediate(toInt32(v)));
}
AsmList AsmCommands::andi(AsmRegister d, AsmRegister s, Value const& v) { return andi(d, s, Immediate(toInt32(v))); }
AsmList::Asm AsmCommands::andiu(AsmRegister d, AsmRegister s, Value const& v) {
  return andiu(d, s, Immediate(toInt32(v)));
}
AsmList AsmCommands::ori(AsmRegister d, AsmRegister s, Value const& v) { return ori(d, s, Immediate(toInt32(v))); }
AsmList::Asm AsmCommands::oriu(AsmRegister d, AsmRegister s, Value const& v) {
  return oriu(d, s, Immediate(toInt32(v)));
}
AsmList AsmCommands::xnori(AsmRegister d, AsmRegister s, Value const& v) {
  return xnori(d, s, Immediate(toInt32(v)));
}
AsmList::Asm AsmCommands::xnoriu(AsmRegister d, AsmRegister s, Value const& v) {
  return xnoriu(d, s, Immediate(toInt32(v)));
}

// These wrappers check the register first although ld and st do so too, so that an error names the
// instruction that was asked for.
AsmList::Asm AsmCommands::ldio(AsmRegister r) {
  checkRegisters({r}, "LDIO");
  return ld(r, Address{32});
}
AsmList::Asm AsmCommands::sdio(AsmRegister r) {
  checkRegisters({r}, "SDIO");
  return st(r, Address{32});
}
AsmList::Asm AsmCommands::sid(AsmRegister r) {
  checkRegisters({r}, "SDI");
  return st(r, Address{33});
}
AsmList::Asm AsmCommands::ltrig(AsmRegister r) {
  checkRegisters({r}, "LTRIG");
  return ld(r, Address{34});
}
AsmList::Asm AsmCommands::strig(AsmRegister r) {
  checkRegisters({r}, "STRIG");
  return st(r, Address{34});
}
AsmList::Asm AsmCommands::luser(AsmRegister r, Address addr) {
  checkRegisters({r}, "LUSER");
  return ld(r, addr);
}
AsmList::Asm AsmCommands::suser(AsmRegister r, Address addr) {
  checkRegisters({r}, "SUSER");
  return st(r, addr);
}
// Counter addresses start at 100: an address of 1 loads from 101.
AsmList::Asm AsmCommands::lcnt(AsmRegister r, Address addr) {
  checkRegisters({r}, "LCNT");
  return ld(r, Address{addr.value + 100});
}
AsmList::Asm AsmCommands::asmSyncBrenik() { return suser(R0, Address{110}); }

// a is overwritten with v before b is stored, so they must be different registers, or address 99
// would get v as well. A v outside the one-instruction range makes the list one entry longer.
AsmList AsmCommands::smap(AsmRegister a, AsmRegister b, int v) {
  checkRegisters({a, b}, "SMAP");
  AsmList result = addi(a, R0, Immediate(v));
  result.append(st(a, Address{98}));
  result.append(st(b, Address{99}));
  return result;
}

// r2 keeps 0x400000 through the whole sequence while r1 is reloaded, so the two must be different
// registers. Both constants exceed the one-instruction range and take two entries each: 0x800000
// is low 0 and upper 0x800. In either branch the last store puts zero back at the address that was
// set to 1.
AsmList AsmCommands::syncAlvek(AsmRegister r1, AsmRegister r2, bool first) {
  AsmList result = addi(r2, R0, Immediate(0x400000));
  if (first) {
    result.append(addi(r1, R0, Immediate(1)));
    result.append(suser(r1, Address{68}));
    result.append(addi(r1, R0, Immediate(0x800000)));
    result.append(wtrig(r1, r1));
    result.append(suser(R0, Address{68}));
    result.append(wtrig(r2, r2));
    result.append(suser(R0, Address{68}));
  } else {
    result.append(addi(r1, R0, Immediate(0x800000)));
    result.append(wtrig(r1, r1));
    result.append(addi(r1, R0, Immediate(1)));
    result.append(suser(r1, Address{69}));
    result.append(wtrig(r2, r2));
    result.append(suser(R0, Address{69}));
  }
  return result;
}

AsmList AsmCommands::unsyncAlvek() {
  AsmList result;
  // Clears the addresses used by both variants of syncAlvek, so it does not need to know which one
  // ran.
  for (int address : {68, 69}) {
    auto entry = make(Assembler::st);
    entry.assembler.srcReg = R0;
    entry.assembler.immediates = {address};
    result.append(entry);
  }
  return result;
}

AsmList::Asm AsmCommands::wvf(AsmRegister a, AsmRegister b, int v) {
  checkRegisters({a}, "WVF");
  return impl->wvf(a, b, v, line);
}

AsmList::Asm AsmCommands::wvfi(AsmRegister a, AsmRegister b, int v) {
  checkRegisters({a}, "WVFI");
  return impl->wvfi(a, b, v, line);
}

AsmList::Asm AsmCommands::wvfs(Assembler::PlayDummyType dummy, AsmRegister r, int v) {
  if (dummy != Assembler::playNormal && dummy != Assembler::playDummy) {
    throw ResourcesException("WVFS play dummy type " + std::to_string(static_cast<int>(dummy)) +
                             " is neither 0 nor 1");
  }
  // Invalid, negative and zero registers all become R0, so a caller may pass an unset register.
  AsmRegister const reg = r.isValid() && static_cast<int>(r) > 0 ? r : R0;
  return impl->wvfs(dummy, reg, v, line);
}

AsmList::Asm AsmCommands::wvft(AsmRegister r, int v) { return impl->wvft(r, v, line); }

AsmList::Asm AsmCommands::brz(AsmRegister r, std::string const& label, bool keep) {
  checkRegisters({r}, "BRZ");
  return impl->brz(r, label, keep, line);
}

// A branch on R0 being zero is always taken; going through brz lets the back end choose the form.
AsmList::Asm AsmCommands::br(std::string const& label, bool keep) { return brz(R0, label, keep); }

AsmList::Asm AsmCommands::ssl(AsmRegister r) {
  checkRegisters({r}, "SSL");
  return impl->ssl(r, line);
}

AsmList::Asm AsmCommands::ssr(AsmRegister r) {
  checkRegisters({r}, "SSR");
  return impl->ssr(r, line);
}

AsmList::Asm AsmCommands::ldiotrig(AsmRegister r) {
  checkRegisters({r}, "LDIOTRIG");
  return impl->ldiotrig(r, line);
}

}  // namespace tolva
