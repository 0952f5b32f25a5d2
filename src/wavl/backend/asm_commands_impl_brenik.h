#pragma once

#include "wavl/backend/asm_commands_impl.h"

namespace tolva {

// Instruction forms of the newer sequencer generation (device types 2, 8, 16 and 32).
class AsmCommandsImplBrenik : public AsmCommandsImpl {
 public:
  bool isCWVFRSupported() const override { return true; }
  AsmList::Asm wwvfq(int line) const override;
  AsmList::Asm wprf(int line) const override;
  AsmList::Asm wvf(AsmRegister a, AsmRegister b, int v, int line) const override;
  AsmList::Asm wvfi(AsmRegister a, AsmRegister b, int v, int line) const override;
  AsmList::Asm wvfs(Assembler::PlayDummyType dummy, AsmRegister r, int v, int line) const override;
  AsmList::Asm wvft(AsmRegister r, int v, int line) const override;
  AsmList::Asm brz(AsmRegister r, std::string const& label, bool keep, int line) const override;
  AsmList::Asm ssl(AsmRegister r, int line) const override;
  AsmList::Asm ssr(AsmRegister r, int line) const override;
  AsmList::Asm ldiotrig(AsmRegister r, int line) const override;
};

}  // namespace tolva
