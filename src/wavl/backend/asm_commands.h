/*
 * Declares the emitter that the code generator asks for assembler entries. The return type tells
 * how much a call yields: Asm is one entry, while AsmList may hold several, which must be appended
 * whole and in order because later entries can use registers that earlier ones loaded. The public
 * fields are shared by the calls: line stamps the entries, warningCallback hears of saturated
 * values and impl supplies the forms of the chosen generation.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wavl/backend/asm_commands_impl.h"
#include "wavl/backend/node.h"
#include "wavl/common/asm_list.h"
#include "wavl/common/value.h"

namespace tolva {

// Used only by reference, by pointer or in a shared_ptr, so declarations are enough and their
// headers stay out of this one.
struct AWGCompilerConfig;
class WavetableFront;
struct WaveformFront;

// Builds the list entries of single instructions and short fixed sequences,
// stamped with the current source line. Checks register operands, splits
// immediates too wide for one instruction, saturates values to 32 bits with a
// warning, and leaves generation-specific forms to its back end.
class AsmCommands {
 public:
  using Address = detail::AddressImpl<unsigned int>;

  // The callback may be empty; values then saturate without a warning.
  AsmCommands(AWGCompilerConfig const& config, std::shared_ptr<WavetableFront> wavetable,
              std::function<void(std::string const&)> warningCallback);
  AsmCommands(AsmCommands const&) = delete;
  AsmCommands& operator=(AsmCommands const&) = delete;

  AsmList::Asm wprf();
  AsmList::Asm wwvfq();
  AsmList::Asm wwvf();
  AsmList::Asm trap();
  AsmList::Asm irpt();
  AsmList::Asm sync();
  AsmList::Asm end();
  AsmList::Asm nop();

  AsmList::Asm prf(AsmRegister a, AsmRegister b, int v);
  AsmList::Asm wtrig(AsmRegister a, AsmRegister b);
  AsmList::Asm wtrigi(int v);
  AsmList::Asm cwvf(int v);
  AsmList::Asm cwvfr(AsmRegister r);
  AsmList::Asm brnz(AsmRegister r, std::string const& label, bool keep);
  AsmList::Asm brgz(AsmRegister r, std::string const& label, bool keep);
  AsmList::Asm ld(AsmRegister r, Address addr);
  AsmList::Asm st(AsmRegister r, Address addr);
  AsmList::Asm asmZero(AsmRegister r);
  AsmList::Asm asmOne(AsmRegister r);
  AsmList::Asm asmWtrigLSPlaceholder(int i);
  AsmList::Asm asmLabel(std::string const& name);
  AsmList::Asm asmMessage(std::string const& text, bool isError);

  // The result replaces a, so a value that is needed later must be copied first.
  AsmList::Asm addr(AsmRegister a, AsmRegister b);
  AsmList::Asm subr(AsmRegister a, AsmRegister b);
  AsmList::Asm andr(AsmRegister a, AsmRegister b);
  AsmList::Asm orr(AsmRegister a, AsmRegister b);
  AsmList::Asm xnorr(AsmRegister a, AsmRegister b);

  // v holds the bits from 12 up, already shifted down by the caller: 0x123 stands for 0x123000. It
  // is neither split nor range-checked.
  AsmList::Asm addiu(AsmRegister d, AsmRegister s, Immediate v);
  AsmList::Asm andiu(AsmRegister d, AsmRegister s, Immediate v);
  AsmList::Asm oriu(AsmRegister d, AsmRegister s, Immediate v);
  AsmList::Asm xnoriu(AsmRegister d, AsmRegister s, Immediate v);

  // One entry for numbers from -0x7ffff to 0x7fffe, otherwise two for addi and three for the
  // others. Those others also draw a fresh register when d and s are the same.
  AsmList addi(AsmRegister d, AsmRegister s, Immediate v);
  AsmList andi(AsmRegister d, AsmRegister s, Immediate v);
  AsmList ori(AsmRegister d, AsmRegister s, Immediate v);
  AsmList xnori(AsmRegister d, AsmRegister s, Immediate v);
  // Two entries whatever the number, so the length can be counted on.
  AsmList addi32(AsmRegister d, AsmRegister s, Immediate v);

  // These convert a source-level value with toInt32 first, so they may warn and saturate.
  AsmList addi(AsmRegister d, AsmRegister s, Value const& v);
  AsmList::Asm addiu(AsmRegister d, AsmRegister s, Value const& v);
  AsmList andi(AsmRegister d, AsmRegister s, Value const& v);
  AsmList::Asm andiu(AsmRegister d, AsmRegister s, Value const& v);
  AsmList ori(AsmRegister d, AsmRegister s, Value const& v);
  AsmList::Asm oriu(AsmRegister d, AsmRegister s, Value const& v);
  AsmList xnori(AsmRegister d, AsmRegister s, Value const& v);
  AsmList::Asm xnoriu(AsmRegister d, AsmRegister s, Value const& v);

  // The value as a 32-bit int; values beyond the range warn and saturate.
  int toInt32(Value const& v);

  // Loads and stores at fixed addresses: 32 for ldio and sdio, 33 for sid, 34 for ltrig and strig.
  AsmList::Asm ldio(AsmRegister r);
  AsmList::Asm sdio(AsmRegister r);
  AsmList::Asm sid(AsmRegister r);
  AsmList::Asm ltrig(AsmRegister r);
  AsmList::Asm strig(AsmRegister r);
  AsmList::Asm luser(AsmRegister r, Address addr);
  AsmList::Asm suser(AsmRegister r, Address addr);
  // addr is an index here, not the final address: 100 is added to it.
  AsmList::Asm lcnt(AsmRegister r, Address addr);
  AsmList::Asm asmSyncBrenik();

  // Overwrites a; b must be another register.
  AsmList smap(AsmRegister a, AsmRegister b, int v);
  // Overwrites both registers, which must differ; first selects address 68 instead of 69.
  AsmList syncAlvek(AsmRegister r1, AsmRegister r2, bool first);
  AsmList unsyncAlvek();

  AsmList::Asm wvf(AsmRegister a, AsmRegister b, int v);
  AsmList::Asm wvfi(AsmRegister a, AsmRegister b, int v);
  // r may be invalid and is then replaced by R0; a dummy type other than playNormal and playDummy
  // throws ResourcesException.
  AsmList::Asm wvfs(Assembler::PlayDummyType dummy, AsmRegister r, int v);
  AsmList::Asm wvft(AsmRegister r, int v);
  AsmList::Asm brz(AsmRegister r, std::string const& label, bool keep);
  AsmList::Asm br(std::string const& label, bool keep);
  AsmList::Asm ssl(AsmRegister r);
  AsmList::Asm ssr(AsmRegister r);
  AsmList::Asm ldiotrig(AsmRegister r);

  // Placeholder entries: an empty entry carrying a new node of the
  // prefetch tree, whose instructions the planner writes once the waveforms
  // are placed. A waveform slot outside the node's slots is refused with
  // ResourcesException.
  AsmList::Asm asmBranchNode();
  AsmList::Asm asmLoopNode();
  AsmList::Asm asmLoadPlaceholder();
  AsmList::Asm asmDummyPlay();
  AsmList::Asm asmSyncPlaceholderAlvek();
  AsmList::Asm asmRate(int rate);
  AsmList::Asm asmSetPrecompFlags(unsigned flags);
  AsmList::Asm asmSetVarPlaceholder(AsmRegister reg);
  AsmList::Asm asmLockPlaceholder(std::shared_ptr<WaveformFront> wave, int deviceIndex);
  AsmList::Asm asmUnlockPlaceholder(std::shared_ptr<WaveformFront> wave, int deviceIndex);
  AsmList::Asm asmPrefetch(std::shared_ptr<WaveformFront> wave, int deviceIndex, int reg, int length);
  AsmList::Asm asmPlay(std::vector<std::shared_ptr<WaveformFront>> waves, int deviceIndex, bool onSecondChannel,
                       bool now, bool hold, int rate, unsigned suppress, bool is4Channel, AsmRegister indexOffsetReg,
                       int length, AsmRegister lengthReg, unsigned trigger);
  AsmList::Asm asmTable(int tableIndex, std::shared_ptr<WaveformFront> wave, int deviceIndex, bool onSecondChannel,
                        bool now, int rate, unsigned suppress, bool is4Channel, AsmRegister indexOffsetReg,
                        int length);
  // The play settings of a waveform, without an entry; without a waveform
  // the play is a dummy when `dummyWithoutWave` asks for it.
  PlayConfig genPlayConfig(std::shared_ptr<WaveformFront> const& wave, bool onSecondChannel, bool dummyWithoutWave,
                           bool now, bool hold, int rate, unsigned suppress, bool is4Channel, unsigned trigger) const;

  std::shared_ptr<WavetableFront> wavetable;
  std::unique_ptr<AsmCommandsImpl> impl;
  std::function<void(std::string const&)> warningCallback;
  // Source line stamped on new entries. Set it before the calls that build them; it stays until
  // changed, and entries made before any assignment get 0.
  int line = 0;
  int channelGrouping = 1;

 private:
  AsmList::Asm make(Assembler::Command command) const { return AsmList::Asm(command, line); }
  AsmList::Asm regReg(Assembler::Command command, AsmRegister a, AsmRegister b, char const* name);
  // name is the text under which an invalid register is reported, and it may differ from the
  // opcode: addi32 passes its own name.
  AsmList::Asm upper(Assembler::Command command, AsmRegister d, AsmRegister s, Immediate v, char const* name);
  AsmList::Asm placeholder(Node::NodeType type) const;
  void setChannels(PlayConfig& config, WaveformFront const* wave, bool onSecondChannel) const;
  AsmList split(Assembler::Command command, AsmRegister d, AsmRegister s, Immediate const& v);
};

}  // namespace tolva
