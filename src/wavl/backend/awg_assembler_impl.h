#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wavl/backend/asm_expression.h"
#include "wavl/backend/asm_parser_context.h"
#include "wavl/common/assembler.h"
#include "wavl/common/device_constants.h"

namespace tolva {

// Turns instruction records into 32-bit machine words: resolves labels,
// checks registers and value ranges, records every error and fails once at
// the end.
class AWGAssemblerImpl {
 public:
  struct Message {
    std::uint64_t lineNo = 0;
    std::string text;
  };

  explicit AWGAssemblerImpl(DeviceConstants const& constants);

  void assembleAsmList(std::vector<Assembler> const& records);
  void assembleExpressions(std::vector<std::shared_ptr<AsmExpression>> const& expressions,
                           std::vector<std::uint64_t> const& lines);
  // Parses assembler text into one expression per instruction, label,
  // placeholder or comment line. Throws QXAWGCompilerException "Syntax error
  // while assembling machine code" when anything was raised.
  std::vector<std::shared_ptr<AsmExpression>> assembleStringToExpressionsVec(std::string const& text);
  // Assembler text straight to machine words, failing like assembleAsmList.
  void assembleString(std::string const& text);
  // The same for the text of a file; a file that does not exist fails with
  // QXAWGCompilerException "Input file '<path>' does not exist".
  void assembleFile(std::string const& path);
  // One line; none for an empty, commented-out or failed line.
  std::shared_ptr<AsmExpression> getAST(std::string const& line);
  std::vector<std::uint32_t> const& getOpcode() const { return opcode; }
  std::string getReport() const;
  void printOpcode(int offset) const;

  std::vector<Message> const& getMessages() const { return messages; }

 private:
  // An operand as the encoding reads it: a register, a number or a label
  // name. An operand of any other kind (or none at all) is `cmd`, which no
  // operand slot accepts.
  struct Operand {
    AsmOperationType kind = AsmOperationType::cmd;
    std::int32_t value = 0;
    std::string const* name = nullptr;
  };
  using Operands = std::vector<Operand>;

  // The word of one command; `command` none gives 0.
  std::uint32_t encode(Assembler::Command command, Operands const& args);
  std::uint32_t opcode0(Assembler::Command command, Operands const& args);
  std::uint32_t opcode1(Assembler::Command command, Operands const& args);
  std::uint32_t opcode3(Assembler::Command command, Operands const& args);
  std::uint32_t opcode4(Assembler::Command command, Operands const& args);
  std::uint32_t getReg(Operand const& operand);
  std::uint32_t getVal(Operand const& operand, int bits);
  // Words the labels name: a label names the next record that is neither a
  // label nor a message.
  void collectLabels(std::vector<Assembler> const& records);
  template <class LineFunction>
  void forEachLine(std::string const& text, LineFunction const& perLine);
  void errorMessage(std::string const& text);
  void parserMessage(int lineNumber, std::string const& text);

  DeviceConstants const deviceConstants;
  std::vector<std::uint32_t> opcode;
  std::uint64_t currentLine = 0;
  std::vector<std::string> sourceLines;
  std::vector<Message> messages;
  // Name to word address; the first definition of a name wins. The order of
  // definition decides which of several names on one address the listing shows.
  std::map<std::string, int> labels;
  std::vector<std::pair<std::string, int>> labelOrder;
  AsmParserContext ctx;
  // The operands of the command being encoded (kept for their room).
  Operands operands;
};

}  // namespace tolva
