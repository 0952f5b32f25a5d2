#pragma once

#include <memory>
#include <string>

#include "wavl/common/asm_list.h"
#include "wavl/common/awg_device_type.h"

namespace tolva {

// The instruction forms that differ between the two sequencer generations.
// Stateless; the emitter owns one, chosen from the device type.
class AsmCommandsImpl {
 public:
  virtual ~AsmCommandsImpl() = default;

  virtual bool isCWVFRSupported() const = 0;
  virtual AsmList::Asm wwvfq(int line) const = 0;
  virtual AsmList::Asm wprf(int line) const = 0;
  virtual AsmList::Asm wvf(AsmRegister a, AsmRegister b, int v, int line) const = 0;
  virtual AsmList::Asm wvfi(AsmRegister a, AsmRegister b, int v, int line) const = 0;
  virtual AsmList::Asm wvfs(Assembler::PlayDummyType dummy, AsmRegister r, int v, int line) const = 0;
  virtual AsmList::Asm wvft(AsmRegister r, int v, int line) const = 0;
  virtual AsmList::Asm brz(AsmRegister r, std::string const& label, bool keep, int line) const = 0;
  virtual AsmList::Asm ssl(AsmRegister r, int line) const = 0;
  virtual AsmList::Asm ssr(AsmRegister r, int line) const = 0;
  virtual AsmList::Asm ldiotrig(AsmRegister r, int line) const = 0;

  // The newer generation for device types 2, 8, 16 and 32, the older one for
  // everything else.
  static std::unique_ptr<AsmCommandsImpl> getInstance(AwgDeviceType type);

 protected:
  // Message 11: the generation has no such instruction.
  [[noreturn]] static void refuse(std::string const& name);
};

}  // namespace tolva
