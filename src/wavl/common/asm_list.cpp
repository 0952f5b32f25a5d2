#include "wavl/common/asm_list.h"

namespace tolva {

namespace {
thread_local std::int32_t nextID = 0;
}  // namespace

AsmList::Asm::Asm(int entryLine) : id(createUniqueID()), line(entryLine) {}

AsmList::Asm::Asm(Assembler::Command command, int entryLine) : Asm(entryLine) {
  assembler.command = command;
  disableOpt = command == Assembler::msg || command == Assembler::comment || command == Assembler::err;
}

int AsmList::Asm::createUniqueID(bool reset) {
  if (reset) nextID = 0;
  return nextID++;
}

void AsmList::Asm::resetUniqueID() { nextID = 0; }

std::int32_t AsmList::maxRegister() const {
  std::int32_t highest = 0;
  for (auto const& entry : entries_) {
    AsmRegister const reg = entry.assembler.highestRegisterNumber();
    if (reg.isValid() && static_cast<int>(reg) > highest) highest = static_cast<int>(reg);
  }
  return highest;
}

}  // namespace tolva
