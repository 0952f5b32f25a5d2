/*
 * Times the back end from a list of virtual-register instructions to opcodes. The input list is
 * built once, outside the timing, and stays const, so each iteration optimises the same
 * instructions. Each iteration then runs the register passes, copies the remaining instructions
 * into a plain vector and assembles that.
 */
#include <benchmark/benchmark.h>

#include "wavl/backend/asm_optimize.h"
#include "wavl/backend/awg_assembler.h"
#include "wavl/common/device_constants.h"

namespace tolva {
namespace {

// 20,000 instructions over 5,000 virtual registers, each loaded, combined with
// its neighbour and stored: short, overlapping live ranges.
AsmList program() {
  AsmList list;
  // Numbering starts at 1 because register 0 is the source operand of every load.
  for (int r = 1; r <= 5000; ++r) {
    AsmList::Asm load(Assembler::addi, 0);
    load.assembler.dstReg = AsmRegister(r);
    load.assembler.srcReg = AsmRegister(0);
    load.assembler.immediates = {r};
    AsmList::Asm add(Assembler::addr, 0);
    add.assembler.firstReg = AsmRegister(r);
    // Register r is read again by the add of block r + 1, so its live range reaches into the next
    // block: register 3 is loaded in block 3 and last read in block 4. Block 1 has no predecessor
    // and adds its register to itself.
    add.assembler.srcReg = AsmRegister(r > 1 ? r - 1 : r);
    AsmList::Asm store(Assembler::st, 0);
    store.assembler.srcReg = AsmRegister(r);
    store.assembler.immediates = {Immediate(40u)};
    AsmList::Asm nop(Assembler::nop, 0);
    for (auto const& e : {load, add, store, nop}) list.append(e);
  }
  return list;
}

void optimiseAndAssemble(benchmark::State& state) {
  AsmList const list = program();
  DeviceConstants const constants = getDeviceConstants(AwgDeviceType(2));
  for (auto _ : state) {
    AsmOptimize optimise(16, AsmOptimize::registerPasses, [](std::string const&, int) {},
                         [](std::string const&, int) {});
    AsmList const done = optimise.optimizePostWaveform(list);
    std::vector<Assembler> records;
    for (auto const& e : done) {
      // Entries whose command is none are not handed to the assembler.
      if (e.assembler.command != Assembler::none) records.push_back(e.assembler);
    }
    AWGAssembler assembler(constants);
    assembler.assembleAsmList(records);
    benchmark::DoNotOptimize(assembler.getOpcode().data());
  }
  // Counts the instructions put in, 20,000 an iteration, however many are left after the passes.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(optimiseAndAssemble)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolva

BENCHMARK_MAIN();
