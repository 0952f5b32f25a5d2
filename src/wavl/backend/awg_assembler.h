#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wavl/backend/asm_expression.h"
#include "wavl/common/assembler.h"
#include "wavl/common/device_constants.h"

namespace tolva {

class AWGAssemblerImpl;

// The sequencer assembler: instruction records in, machine words out.
class AWGAssembler {
 public:
  explicit AWGAssembler(DeviceConstants const& constants);
  ~AWGAssembler();
  AWGAssembler(AWGAssembler const&) = delete;
  AWGAssembler& operator=(AWGAssembler const&) = delete;

  // Throws QXAWGCompilerException "Syntax error while assembling machine
  // code" when anything was recorded; getReport then tells what.
  void assembleAsmList(std::vector<Assembler> const& records);
  // Assembler text to one expression per line that holds something; fails
  // like assembleAsmList.
  std::vector<std::shared_ptr<AsmExpression>> assembleStringToExpressionsVec(std::string const& text);
  // Assembler text straight to machine words; fails like assembleAsmList.
  void assembleString(std::string const& text);
  // The text of a file; a missing file fails with "Input file '<path>' does
  // not exist".
  void assembleFile(std::string const& path);
  std::vector<std::uint32_t> const& getOpcode() const;
  std::string getReport() const;
  // The listing on standard output, addresses shifted by `offset`.
  void printOpcode(int offset) const;

 private:
  std::unique_ptr<AWGAssemblerImpl> impl_;
};

}  // namespace tolva
