#include "wavl/backend/asm_commands_impl_brenik.h"

#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"

namespace tolva {

AsmList::Asm AsmCommandsImplBrenik::wwvfq(int line) const { return AsmList::Asm(Assembler::wwvfq, line); }

// This generation prefetches by itself: no instruction.
AsmList::Asm AsmCommandsImplBrenik::wprf(int line) const { return AsmList::Asm(line); }

AsmList::Asm AsmCommandsImplBrenik::wvf(AsmRegister a, AsmRegister b, int v, int line) const {
  if (b == AsmRegister(0)) {
    AsmList::Asm entry(Assembler::wvfe, line);
    entry.assembler.srcReg = a;
    entry.assembler.immediates = {v};
    return entry;
  }
  AsmList::Asm entry(Assembler::wvf, line);
  entry.assembler.firstReg = a;
  entry.assembler.srcReg = b;
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommandsImplBrenik::wvfi(AsmRegister, AsmRegister, int, int) const { refuse("WVFI"); }

AsmList::Asm AsmCommandsImplBrenik::wvfs(Assembler::PlayDummyType dummy, AsmRegister r, int v, int line) const {
  AsmList::Asm entry(Assembler::wvfs, line);
  entry.assembler.leadImmediates = {dummy != 0 ? 1 : 0};
  entry.assembler.srcReg = r;
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommandsImplBrenik::wvft(AsmRegister r, int v, int line) const {
  AsmList::Asm entry(Assembler::wvfet, line);
  entry.assembler.srcReg = r;
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommandsImplBrenik::brz(AsmRegister r, std::string const& label, bool keep, int line) const {
  // A branch on R0 always jumps.
  AsmList::Asm entry(r == AsmRegister(0) ? Assembler::jmp : Assembler::brz, line);
  if (entry.assembler.command == Assembler::brz) entry.assembler.srcReg = r;
  entry.assembler.labelName = label;
  entry.disableOpt = keep;
  return entry;
}

AsmList::Asm AsmCommandsImplBrenik::ssl(AsmRegister r, int line) const {
  AsmList::Asm entry(Assembler::ssl, line);
  entry.assembler.firstReg = r;
  entry.assembler.srcReg = AsmRegister(0);
  return entry;
}

AsmList::Asm AsmCommandsImplBrenik::ssr(AsmRegister r, int line) const {
  AsmList::Asm entry(Assembler::ssr, line);
  entry.assembler.firstReg = r;
  entry.assembler.srcReg = AsmRegister(0);
  return entry;
}

AsmList::Asm AsmCommandsImplBrenik::ldiotrig(AsmRegister r, int line) const {
  AsmList::Asm entry(Assembler::ld, line);
  entry.assembler.dstReg = r;
  entry.assembler.immediates = {104};
  return entry;
}

}  // namespace tolva
