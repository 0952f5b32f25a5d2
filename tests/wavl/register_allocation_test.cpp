// The registers the allocation chooses are part of every listing and image:
// generated programs (nested loops and branches over many live values, and
// instruction lists with labels reached from inside and outside the ranges,
// labels nothing reaches, names used twice and non-branch referrers) must
// keep the allocation recorded here, failures and their lines included.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/compiler.h"
#include "wavl/waveforms/wavetable_front.h"
#include "wavl/backend/asm_optimize.h"
#include "wavl/common/sample_words.h"
#include "wavl/frontend/global_resources.h"

namespace tolva {
namespace {

// Platform-independent draws: only the engine's output is specified.
struct Draw {
  explicit Draw(std::uint32_t seed) : engine(seed) {}
  int operator()(int n) { return static_cast<int>(engine() % static_cast<std::uint32_t>(n)); }
  std::mt19937 engine;
};

std::string digest(std::string const& text) {
  return util::wave::hash2str(util::wave::sha1(text.data(), text.size()));
}

// A program over `vars` run-time variables: arithmetic, if/else, repeat and
// while nested up to `depth` levels, locals declared inside blocks.
struct ProgramMaker {
  ProgramMaker(std::uint32_t seed, int vars, int depth) : draw(seed), vars(vars), depth(depth) {}

  std::string var() { return "v" + std::to_string(draw(vars)); }
  std::string operand() { return draw(4) == 0 ? std::to_string(draw(50)) : var(); }

  void statement(std::string& text, int level, std::string const& indent) {
    int const kind = level >= depth ? draw(3) : draw(8);
    switch (kind) {
      case 0:
        text += indent + var() + " = " + operand() + (draw(2) ? " + " : " - ") + operand() + ";\n";
        break;
      case 1:
        text += indent + var() + " = " + var() + (draw(2) ? " << 1;\n" : " * 3;\n");
        break;
      case 2:
        text += indent + "var t" + std::to_string(locals++) + " = " + var() + " + " + operand() + ";\n";
        break;
      case 3:
      case 4:
        text += indent + "if (" + var() + (draw(2) ? " > " : " == ") + operand() + ") {\n";
        block(text, level + 1, indent + "  ");
        if (draw(2)) {
          text += indent + "} else {\n";
          block(text, level + 1, indent + "  ");
        }
        text += indent + "}\n";
        break;
      case 5:
        text += indent + "repeat (" + std::to_string(2 + draw(5)) + ") {\n";
        block(text, level + 1, indent + "  ");
        text += indent + "}\n";
        break;
      case 6: {
        std::string const v = var();
        text += indent + "while (" + v + " < " + std::to_string(20 + draw(80)) + ") {\n";
        text += indent + "  " + v + " = " + v + " + " + std::to_string(1 + draw(3)) + ";\n";
        block(text, level + 1, indent + "  ");
        text += indent + "}\n";
        break;
      }
      default:
        text += indent + "wait(" + var() + ");\n";
        break;
    }
  }

  void block(std::string& text, int level, std::string const& indent) {
    for (int n = 1 + draw(4); n > 0; --n) statement(text, level, indent);
  }

  std::string program(int statements) {
    std::string text;
    for (int v = 0; v < vars; ++v) text += "var v" + std::to_string(v) + " = " + std::to_string(v * 7 % 11) + ";\n";
    for (int s = 0; s < statements; ++s) statement(text, 0, "");
    return text;
  }

  Draw draw;
  int vars;
  int depth;
  int locals = 0;
};

struct Recorded {
  std::uint32_t seed;
  int vars;
  int depth;
  int statements;
  char const* listing;  // digest of the listing, or of the failure text
};

TEST(RegisterAllocation, GeneratedProgramsKeepTheirRegisters) {
  // Recorded from the allocator that compared label names and scanned the
  // whole program for each register.
  Recorded const cases[] = {
      {1, 4, 3, 40, "663e8de80dbd22475b63a1211a4109ef30e3f7df"},
      {2, 6, 4, 60, "d78ced17715d7902d7a8e98f4891eb265738912b"},
      {3, 8, 3, 80, "719d930069e70b45a3812a009e465709712164fc"},
      {4, 10, 5, 60, "283349a822ac5c97c5dce3cd01d5b5fbce3d4f0a"},
      {5, 12, 4, 80, "ae4fed28c120a426b858e78ebe208fb56c37aad3"},
      {6, 13, 3, 100, "57b454990d95b8520dd7c05e66790f3143102bc0"},
      {7, 14, 6, 60, "3133f4c58d5cb918fc351bd5af109172ae1537e3"},
      {8, 15, 4, 80, "64d48667b33f97b725531f30a850512e822bc6b8"},
      {9, 9, 7, 50, "9de0f3028cbe9cf9f1cf928bc0e604ee86919330"},
      {10, 11, 5, 120, "5153ff7027bd436bd5d0ec1c6c70991e0a9c8ef9"},
  };
  for (auto const& c : cases) {
    std::string const source = ProgramMaker(c.seed, c.vars, c.depth).program(c.statements);
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceTypeAlvek;
    auto const constants = getDeviceConstants(config.deviceType);
    Compiler compiler(config, constants, std::make_shared<WavetableFront>(constants, 0));
    std::string listing;
    try {
      for (auto const& a : compiler.compile(source).first) listing += a.str(false) + "\n";
    } catch (std::exception const& e) {
      listing = std::string("failed: ") + e.what() + "\n";
      for (auto const& m : compiler.getCompileMessages()) listing += m.str(false) + "\n";
    }
    EXPECT_EQ(digest(listing), c.listing) << "seed " << c.seed << "\n" << source << "\n" << listing;
  }
}

AsmList::Asm make(Assembler::Command command, int dst = -1, int first = -1, int src = -1, std::string label = {},
                  int line = 1) {
  AsmList::Asm e(command, line);
  e.assembler.dstReg = AsmRegister(dst);
  e.assembler.firstReg = AsmRegister(first);
  e.assembler.srcReg = AsmRegister(src);
  e.assembler.labelName = std::move(label);
  return e;
}

// An instruction list over `registers` virtual registers: loads, arithmetic,
// stores, labels and branches to names of a small pool (so that a name may
// be reached from inside a range, from outside it, by a non-branch, or not at
// all, and may stand twice), comments and removed entries.
AsmList instructions(std::uint32_t seed, int length, int registers, int labels) {
  Draw draw(seed);
  auto const reg = [&] { return 1 + draw(registers); };
  auto const name = [&] { return "L" + std::to_string(draw(labels)); };
  AsmList list;
  for (int i = 0; i < length; ++i) {
    int const line = 10 + i;
    switch (draw(16)) {
      case 0:
      case 1:
      case 2:
        list.append(make(Assembler::addi, reg(), -1, 0, {}, line));
        list.back().assembler.immediates = {Immediate(draw(100))};
        break;
      case 3:
      case 4:
        list.append(make(draw(2) ? Assembler::addr : Assembler::subr, reg(), reg(), reg(), {}, line));
        break;
      case 5:
        list.append(make(Assembler::ld, reg(), -1, -1, {}, line));
        list.back().assembler.immediates = {Immediate(40u)};
        break;
      case 6:
      case 7:
        list.append(make(Assembler::st, -1, -1, reg(), {}, line));
        list.back().assembler.immediates = {Immediate(41u)};
        break;
      case 8:
      case 9:
        list.append(make(Assembler::label, -1, -1, -1, name(), line));
        break;
      case 10:
        list.append(make(Assembler::brnz, -1, -1, reg(), name(), line));
        break;
      case 11:
        list.append(make(draw(2) ? Assembler::brz : Assembler::brgz, -1, -1, reg(), name(), line));
        break;
      case 12:
        list.append(make(Assembler::jmp, -1, -1, -1, name(), line));
        break;
      case 13:
        // A non-branch that names a label, as a loaded address would.
        list.append(make(Assembler::addi, reg(), -1, 0, name(), line));
        list.back().assembler.immediates = {Immediate(0)};
        break;
      case 14:
        list.append(make(Assembler::comment, -1, -1, -1, {}, line));
        break;
      default:
        list.append(make(draw(2) ? Assembler::none : Assembler::nop, -1, -1, -1, draw(2) ? name() : "", line));
        break;
    }
  }
  return list;
}

struct RecordedList {
  std::uint32_t seed;
  int length;
  int registers;
  int labels;
  std::int32_t registerCount;
  // Digests of the entries left (or of the failure): with the register
  // passes alone, and with every pass.
  char const* registerPasses;
  char const* allPasses;
};

TEST(RegisterAllocation, GeneratedInstructionListsKeepTheirRegisters) {
  // Recorded from the allocator that compared label names and scanned the
  // whole program for each register.
  RecordedList const cases[] = {
      {11, 60, 12, 4, 64, "debb7e14ef0d53fd46bac9779defa763c52ae7d6", "168812bcf15df920e3abe185d172d96f2e333d17"},
      {12, 120, 30, 8, 64, "0ff7a8bfe52efb9980d77ec90507ffacbeaedc5b", "9d1a99273dc552ba2175f38d20cba42804d4c446"},
      {13, 200, 40, 3, 64, "1df134260df6941e12b7d6817b92c43663c0a901", "6562d1369e968ed77687376d617ffb863aa55385"},
      {14, 300, 60, 20, 64, "631b6eed83ab46f09993feda9d8187b7c6cb7efa", "c6790d760c40548590ae8c3c94d4f4968183b16a"},
      {15, 150, 25, 6, 16, "71344799773e9664dde50b1a0dab65f560d63d74", "71344799773e9664dde50b1a0dab65f560d63d74"},
      {16, 400, 80, 30, 64, "d63595b945969c129463f5863f0de1655e87c485", "04e5dd4aa854fffa2bc130bae09ef99ec210bad6"},
      {17, 80, 10, 2, 16, "64f9fc415cfc61c0d93d4e7d39f1777f9c7e37f3", "51c5b37beda1f9b917acbc88cb5a9e81e8b2cc8e"},
      {18, 500, 120, 50, 64, "1f0e336bb84f74041f863ff88ea422d9c6480785", "4b3b5e05e94eeae64d5b197e4e5f4a15b66fba37"},
      {19, 250, 20, 1, 64, "e5ae60d4c95742b1daee1ea3702dad531e7c9b8d", "ba6646b2f5958641c9029c7e3114038b8bf01468"},
      {20, 1000, 200, 60, 64, "22a29fe06c50c30a4c86da15c0ee85dacd6d80f7", "a9a19d0a3ab53d0f925d687c29574040dc63ae7c"},
  };
  for (auto const& c : cases) {
    for (auto const [flags, recorded] :
         {std::pair{AsmOptimize::registerPasses, c.registerPasses}, std::pair{std::uint64_t{0xff}, c.allPasses}}) {
      // Split constants take fresh registers from the counter, past the list's own.
      GlobalResources::regNumber = c.registers + 1;
      AsmOptimize optimiser(c.registerCount, flags, [](std::string const&, int) {}, [](std::string const&, int) {});
      std::string text;
      try {
        for (auto const& e : optimiser.optimizePostWaveform(instructions(c.seed, c.length, c.registers, c.labels))) {
          if (e.assembler.command != Assembler::none) text += e.assembler.str(false) + "\n";
        }
      } catch (OptimizeException const& e) {
        text = std::string("failed: ") + e.what() + " at " + std::to_string(e.line);
      }
      EXPECT_EQ(digest(text), recorded) << "seed " << c.seed << " flags " << flags << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace tolva
