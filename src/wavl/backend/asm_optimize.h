#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/cancel_callback.h"
#include "wavl/backend/optimize_exception.h"
#include "wavl/common/asm_list.h"

namespace tolva {

// Cleans the instruction list twice. Before waveforms are placed it removes
// unreachable code with its placeholder nodes, so that the planner never sees
// them. After the placeholders are filled in: jumps to the next instruction, unused and adjacent labels, register zeroing, unused
// register writes; then maps the virtual registers onto the device registers
// and reports the program's own messages. Entries are never erased, only
// marked removed (command -1).
class AsmOptimize {
 public:
  using MessageCallback = std::function<void(std::string const&, int)>;

  static constexpr std::uint64_t jumpElimination = 0x1;
  static constexpr std::uint64_t labelCleanup = 0x2;
  static constexpr std::uint64_t deadCode = 0x4;
  static constexpr std::uint64_t registerZeroing = 0x8;
  static constexpr std::uint64_t registerPasses = 0x10;

  AsmOptimize(std::int32_t registerCount, std::uint64_t optimizeFlags, MessageCallback errorCallback,
              MessageCallback infoCallback, std::weak_ptr<CancelCallback> cancelCallback = {});

  // Each takes the list over (a caller that keeps its own passes a copy).
  // After the first the optimiser still holds what it returned (entries()),
  // unless `keep` is false: the entries are then handed on, as the second
  // always does.
  AsmList optimizePreWaveform(AsmList list, bool keep = true);
  AsmList optimizePostWaveform(AsmList list);

  // Removes what follows an unconditional jump up to a label that an earlier
  // branch targets; the placeholder nodes of removed entries leave the tree.
  void deadCodeElimination();
  // Whether a branch before `position` targets `name`.
  bool isLabelCalled(std::string const& name, std::size_t position) const;

  // The register rules of the passes, one question each.
  static bool isRead(Assembler const& instruction, AsmRegister r);
  static bool isWritten(Assembler const& instruction, AsmRegister r);
  // How the code from `position` on uses r: bit 0 read, bit 1 written, 3 as
  // soon as its value must be kept (read by a branch, named as first operand,
  // or read and written).
  int getNextActionForReg(std::size_t position, AsmRegister r) const;
  // Whether no entry after `position`, `skip` apart, writes r.
  static bool registerIsNeverWritten(std::vector<AsmList::Asm> const& list, AsmRegister r, std::size_t position,
                                     std::size_t skip);
  // Moves this thread's register counter past every register of the list.
  static void prepareResources(std::vector<AsmList::Asm> const& list);

  void oneStepJumpElimination();
  void removeUnusedLabels();
  void mergeLabels();
  void mergeRegisterZeroing();
  // Returns the highest register number seen, the count for the allocation.
  std::uint64_t removeUnusedRegs();
  bool simplifyAssign(std::size_t position);
  void registerAllocation(std::uint64_t count);
  // Gives far uses of constant registers a fresh copy loaded right before
  // them; returns count plus the number of constants split.
  std::uint64_t splitConstRegisters(std::uint64_t count);
  static void splitReg(std::vector<AsmList::Asm>& list, AsmRegister d, std::size_t p, std::size_t u);
  void reportUserMessages();

  std::vector<AsmList::Asm> const& entries() const { return asmList; }

 private:
  class RegisterIndex;

  bool cancelled() const;
  bool simplifyAssign(std::size_t position, RegisterIndex const& index);

  std::int32_t registerCount;
  std::uint64_t optimizeFlags;
  std::vector<AsmList::Asm> asmList;
  MessageCallback errorCallback;
  MessageCallback infoCallback;
  std::weak_ptr<CancelCallback> cancelCallback;
};

}  // namespace tolva
