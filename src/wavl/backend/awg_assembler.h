#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wavl/backend/assembler.h"
#include "wavl/frontend/device_constants.h"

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
  std::vector<std::uint32_t> const& getOpcode() const;
  std::string getReport() const;
  // The listing on standard output, addresses shifted by `offset`.
  void printOpcode(int offset) const;

 private:
  std::unique_ptr<AWGAssemblerImpl> impl_;
};

}  // namespace tolva
