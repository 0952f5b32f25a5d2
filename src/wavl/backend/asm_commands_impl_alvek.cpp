#include "wavl/backend/asm_commands_impl_alvek.h"

#include "wavl/common/error_messages.h"
#include "wavl/frontend/resources.h"

namespace tolva {

AsmList::Asm AsmCommandsImplAlvek::wwvfq(int /*line*/) const { refuse("WWVFQ"); }

AsmList::Asm AsmCommandsImplAlvek::wprf(int line) const { return AsmList::Asm(Assembler::wprf, line); }

AsmList::Asm AsmCommandsImplAlvek::wvf(AsmRegister a, AsmRegister b, int v, int line) const {
  AsmList::Asm entry(Assembler::wvf, line);
  entry.assembler.firstReg = a;
  entry.assembler.srcReg = b;
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommandsImplAlvek::wvfi(AsmRegister a, AsmRegister b, int v, int line) const {
  // The indexed play of this generation has no second register.
  if (!(b == AsmRegister(0))) {
    throw ResourcesException(ErrorMessages::format(ErrorMessageT::CommandWithoutRegister, "WVFI"));
  }
  AsmList::Asm entry(Assembler::wvfi, line);
  entry.assembler.firstReg = a;
  entry.assembler.srcReg = AsmRegister(0);
  entry.assembler.immediates = {v};
  return entry;
}

AsmList::Asm AsmCommandsImplAlvek::wvfs(Assembler::PlayDummyType, AsmRegister, int, int) const { refuse("WVFS"); }

AsmList::Asm AsmCommandsImplAlvek::wvft(AsmRegister, int, int) const { refuse("WVFT"); }

AsmList::Asm AsmCommandsImplAlvek::brz(AsmRegister r, std::string const& label, bool keep, int line) const {
  AsmList::Asm entry(Assembler::brz, line);
  entry.assembler.srcReg = r;
  entry.assembler.labelName = label;
  entry.disableOpt = keep;
  return entry;
}

AsmList::Asm AsmCommandsImplAlvek::ssl(AsmRegister r, int line) const {
  AsmList::Asm entry(Assembler::ssl, line);
  entry.assembler.firstReg = r;
  entry.assembler.srcReg = r;
  return entry;
}

AsmList::Asm AsmCommandsImplAlvek::ssr(AsmRegister r, int line) const {
  AsmList::Asm entry(Assembler::ssr, line);
  entry.assembler.firstReg = r;
  entry.assembler.srcReg = r;
  return entry;
}

AsmList::Asm AsmCommandsImplAlvek::ldiotrig(AsmRegister r, int line) const {
  AsmList::Asm entry(Assembler::ld, line);
  entry.assembler.dstReg = r;
  entry.assembler.immediates = {96};
  return entry;
}

}  // namespace tolva
