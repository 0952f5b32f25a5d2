#include "wavl/backend/awg_assembler_impl.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "wavl/backend/asm_line_parse.h"
#include "wavl/common/error_messages.h"

namespace tolva {

namespace {

bool isRegisterAluForm(Assembler::Command command) {
  switch (command) {
    case Assembler::addr:
    case Assembler::subr:
    case Assembler::andr:
    case Assembler::orr:
    case Assembler::xnorr:
    case Assembler::xorr:
      return true;
    default:
      return false;
  }
}

std::uint32_t code(Assembler::Command command) { return static_cast<std::uint32_t>(command); }

}  // namespace

AWGAssemblerImpl::AWGAssemblerImpl(DeviceConstants const& constants) : deviceConstants(constants) {}

// Each record is encoded where it lies: no expression is made for it. The
// lines, messages and words are those of the records' text put through
// assembleExpressions.
void AWGAssemblerImpl::assembleAsmList(std::vector<Assembler> const& records) {
  ctx.clearSyntaxError();
  ctx.setErrorCallback([this](int lineNumber, std::string const& text) { parserMessage(lineNumber, text); });
  opcode.clear();
  opcode.reserve(records.size() + 1);
  // The listing's text is that of this program's words only.
  sourceLines.clear();
  collectLabels(records);
  std::uint64_t line = 0;
  std::uint64_t lastEncoded = 0;
  bool encoded = false;
  for (auto const& record : records) {
    ++line;
    if (record.command == Assembler::msg || record.command == Assembler::err) {
      std::cout << "Warning (line: " << line << "): contains asm print statement (msg or err)! \n";
      continue;
    }
    lastEncoded = line;
    encoded = true;
    if (record.command == Assembler::label) continue;
    sourceLines.push_back(record.str(true));
    operands.clear();
    for (auto const& lead : record.leadImmediates) {
      operands.push_back({AsmOperationType::value, static_cast<int>(lead), nullptr});
    }
    for (auto const* r : {&record.dstReg, &record.firstReg, &record.srcReg}) {
      if (r->isValid()) operands.push_back({AsmOperationType::reg, static_cast<int>(*r), nullptr});
    }
    for (auto const& immediate : record.immediates) {
      operands.push_back({AsmOperationType::value, static_cast<int>(immediate), nullptr});
    }
    if (!record.labelName.empty()) operands.push_back({AsmOperationType::name, 0, &record.labelName});
    currentLine = line;
    opcode.push_back(encode(record.command, operands));
  }
  // The line an error after this would name: that of the last record
  // encoded, else the count of records.
  currentLine = encoded ? lastEncoded : line;
  if (ctx.hadSyntaxError()) {
    std::cout << getReport() << "\n";
    BOOST_THROW_EXCEPTION(QXAWGCompilerException("Syntax error while assembling machine code"));
  }
  if (!opcode.empty() && opcode.back() != 0) opcode.push_back(0);
}

void AWGAssemblerImpl::collectLabels(std::vector<Assembler> const& records) {
  labels.clear();
  labelOrder.clear();
  int counter = 0;
  for (auto const& record : records) {
    if (record.command == Assembler::msg || record.command == Assembler::err) continue;
    if (record.command != Assembler::label) {
      ++counter;
    } else if (labels.emplace(record.labelName, counter).second) {
      labelOrder.emplace_back(record.labelName, counter);
    }
  }
}

void AWGAssemblerImpl::assembleExpressions(std::vector<std::shared_ptr<AsmExpression>> const& expressions,
                                           std::vector<std::uint64_t> const& lines) {
  opcode.clear();
  opcode.reserve(expressions.size() + 1);
  labels.clear();
  labelOrder.clear();
  for (auto const& expression : expressions) {
    if (expression && expression->labelDef && labels.emplace(expression->labelDef->name, expression->labelDef->address).second) {
      labelOrder.emplace_back(expression->labelDef->name, expression->labelDef->address);
    }
  }
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (!expressions[i]) continue;
    currentLine = i < lines.size() ? lines[i] : 0;
    auto const& expression = *expressions[i];
    if (expression.kind == AsmOperationType::cmd && expression.command == Assembler::label) continue;
    if (expression.kind != AsmOperationType::cmd) {
      opcode.push_back(0);
      continue;
    }
    operands.clear();
    for (auto const& arg : expression.args) {
      if (!arg) {
        operands.emplace_back();
      } else {
        operands.push_back({arg->kind, arg->value, &arg->name});
      }
    }
    opcode.push_back(encode(expression.command, operands));
  }
  if (ctx.hadSyntaxError()) {
    std::cout << getReport() << "\n";
    BOOST_THROW_EXCEPTION(QXAWGCompilerException("Syntax error while assembling machine code"));
  }
  if (!opcode.empty() && opcode.back() != 0) opcode.push_back(0);
}

std::shared_ptr<AsmExpression> AWGAssemblerImpl::getAST(std::string const& line) { return parseAsmLine(ctx, line); }

// Each line of `text` (a final line end adds no empty line) is parsed and
// handed on; the line comment state ends with its line.
template <class LineFunction>
void AWGAssemblerImpl::forEachLine(std::string const& text, LineFunction const& perLine) {
  ctx.clearSyntaxError();
  ctx.setErrorCallback([this](int lineNumber, std::string const& message) { parserMessage(lineNumber, message); });
  currentLine = 0;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type const stop = text.find('\n', start);
    std::string const line = text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    start = stop == std::string::npos ? text.size() : stop + 1;
    auto expression = getAST(line);
    ++currentLine;
    perLine(line, std::move(expression));
    ctx.endLineComment();
  }
  ctx.cleanStringCopies();
}

std::vector<std::shared_ptr<AsmExpression>> AWGAssemblerImpl::assembleStringToExpressionsVec(std::string const& text) {
  auto const commentOf = [](std::string const& line) {
    std::string::size_type const at = line.find("//");
    return at == std::string::npos ? std::string() : line.substr(at + 2);
  };
  std::vector<std::shared_ptr<AsmExpression>> expressions;
  sourceLines.clear();
  forEachLine(text, [&](std::string const& line, std::shared_ptr<AsmExpression> expression) {
    if (expression) {
      sourceLines.push_back(line);
      expression->commentText = commentOf(line);
      expression->optDisabled = !ctx.doOpt();
      expressions.push_back(std::move(expression));
    } else if (ctx.isLineComment()) {
      sourceLines.push_back(line);
      auto comment = std::make_shared<AsmExpression>();
      comment->kind = AsmOperationType::cmd;
      comment->command = Assembler::comment;
      comment->commentText = commentOf(line);
      ctx.incrementProgramCounter();
      expressions.push_back(std::move(comment));
    }
  });
  if (ctx.hadSyntaxError()) {
    std::cout << getReport() << "\n";
    BOOST_THROW_EXCEPTION(QXAWGCompilerException("Syntax error while assembling machine code"));
  }
  return expressions;
}

void AWGAssemblerImpl::assembleString(std::string const& text) {
  std::vector<std::shared_ptr<AsmExpression>> expressions;
  std::vector<std::uint64_t> lines;
  // A label names the word that follows it; the program counter of the text
  // also counts label and comment lines, which take no word.
  std::int32_t words = 0;
  sourceLines.clear();
  forEachLine(text, [&](std::string const& line, std::shared_ptr<AsmExpression> expression) {
    if (!expression) return;
    if (expression->labelDef) expression->labelDef->address = words;
    if (expression->command != Assembler::label) {
      sourceLines.push_back(line);
      ++words;
    }
    expressions.push_back(std::move(expression));
    lines.push_back(currentLine);
  });
  assembleExpressions(expressions, lines);
}

void AWGAssemblerImpl::assembleFile(std::string const& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::InputFileMissing, path)));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::InputFileMissing, path)));
  assembleString(text.str());
}

std::uint32_t AWGAssemblerImpl::encode(Assembler::Command command, Operands const& args) {
  if (command == Assembler::none) return 0;
  switch (Assembler::getOpcodeType(command)) {
    case 1:
      return opcode1(command, args);
    case 3:
      return opcode3(command, args);
    case 4:
      return opcode4(command, args);
    default:
      return opcode0(command, args);
  }
}

std::uint32_t AWGAssemblerImpl::opcode0(Assembler::Command command, Operands const& args) {
  if (args.empty()) return code(command);
  errorMessage(
      ErrorMessages::format(ErrorMessageT::InstructionArgumentCount, Assembler::commandToString(command), 0, 0));
  return 0;
}

std::uint32_t AWGAssemblerImpl::opcode1(Assembler::Command command, Operands const& args) {
  if (args.size() < 2) {
    errorMessage(
        ErrorMessages::format(ErrorMessageT::InstructionArgumentCount, Assembler::commandToString(command), 1, 2));
    return 0;
  }
  return code(command) | getReg(args[0]) << 24 | getVal(args[1], 20);
}

std::uint32_t AWGAssemblerImpl::opcode3(Assembler::Command command, Operands const& args) {
  if (command == Assembler::nop) return 0x40000000u;
  std::size_t const n = args.size();
  if (n < 2) {
    errorMessage(
        ErrorMessages::format(ErrorMessageT::InstructionTooFewArguments, Assembler::commandToString(command), 3, 2, n));
    return 0;
  }
  if (isRegisterAluForm(command) && n != 2)
    errorMessage(ErrorMessages::format(ErrorMessageT::RegisterOperationArgumentCount));
  if (n == 3) {
    std::uint32_t head = command == Assembler::wvfs ? (getVal(args[0], 1) | 0x30u) << 24
                                                    : code(command) | getReg(args[0]) << 24;
    return head | getReg(args[1]) << 20 | getVal(args[2], 20);
  }
  return code(command) | getReg(args[0]) << 24 | getReg(args[1]) << 20;
}

std::uint32_t AWGAssemblerImpl::opcode4(Assembler::Command command, Operands const& args) {
  std::string const mnemonic = Assembler::commandToString(command);
  switch (args.size()) {
    case 0:
      switch (command) {
        case Assembler::wprf:
        case Assembler::wwvf:
        case Assembler::trap:
        case Assembler::irpt:
        case Assembler::sync:
          return code(command);
        default:
          errorMessage(ErrorMessages::format(ErrorMessageT::InstructionTooFewArguments, mnemonic, 4, 1, 0));
          return 0;
      }
    case 1:
      switch (command) {
        case Assembler::cwvfr:
        case Assembler::st:
          return code(command) | getReg(args[0]) << 20;
        case Assembler::jmp:
          return code(command) | getVal(args[0], 20);
        case Assembler::wtrigi:
          return code(command) | getVal(args[0], 5);
        case Assembler::cwvf:
          return code(command) | getVal(args[0], 24);
        default:
          errorMessage(ErrorMessages::format(ErrorMessageT::InstructionArgumentCount, mnemonic, 4, 2));
          return 0;
      }
    case 2:
      if (command == Assembler::st) {
        std::uint32_t word = code(command) | getReg(args[0]) << 20;
        std::uint32_t const address = getVal(args[1], 20);
        if (address < deviceConstants.userRegisterCount) {
          word |= address;
        } else {
          errorMessage(
              ErrorMessages::format(ErrorMessageT::UserRegisterDoesNotExist, deviceConstants.userRegisterCount));
        }
        return word;
      }
      return code(command) | getReg(args[0]) << 20 | getVal(args[1], 20);
    default:
      errorMessage(ErrorMessages::format(ErrorMessageT::InstructionArgumentCount, mnemonic, 4, 2));
      return code(command);
  }
}

std::uint32_t AWGAssemblerImpl::getReg(Operand const& operand) {
  if (operand.kind != AsmOperationType::reg) {
    errorMessage(ErrorMessages::format(ErrorMessageT::ExpectedRegisterArgument));
    return 0;
  }
  if (operand.value < 0 || static_cast<std::uint64_t>(operand.value) >= deviceConstants.registerCount) {
    errorMessage(ErrorMessages::format(ErrorMessageT::RegisterDoesNotExist));
    return 0;
  }
  return static_cast<std::uint32_t>(operand.value);
}

std::uint32_t AWGAssemblerImpl::getVal(Operand const& operand, int bits) {
  std::uint32_t const mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1u;
  if (operand.kind == AsmOperationType::value) {
    if (static_cast<std::int64_t>(operand.value) > static_cast<std::int64_t>(mask)) {
      errorMessage(ErrorMessages::format(ErrorMessageT::ValueOutOfBitRange, operand.value, bits));
      return 0;
    }
    return static_cast<std::uint32_t>(operand.value) & mask;
  }
  if (operand.kind == AsmOperationType::name) {
    auto const found = labels.find(*operand.name);
    if (found != labels.end()) return static_cast<std::uint32_t>(found->second) & mask;
    errorMessage(ErrorMessages::format(ErrorMessageT::LabelNotFound, *operand.name));
    return 0;
  }
  errorMessage(ErrorMessages::format(ErrorMessageT::ExpectedValueArgument));
  return 0;
}

void AWGAssemblerImpl::errorMessage(std::string const& text) {
  messages.push_back({currentLine, text});
  ctx.setSyntaxError();
}

void AWGAssemblerImpl::parserMessage(int lineNumber, std::string const& text) {
  messages.push_back({static_cast<std::uint64_t>(static_cast<std::int64_t>(lineNumber)), text});
  ctx.setSyntaxError();
}

std::string AWGAssemblerImpl::getReport() const {
  std::string report;
  for (auto const& message : messages) {
    report += "Assembler Error (line: " + std::to_string(message.lineNo) + "): " + message.text + "\n";
  }
  return report;
}

void AWGAssemblerImpl::printOpcode(int offset) const {
  char address[32];
  for (std::size_t i = 0; i < opcode.size(); ++i) {
    for (auto const& [labelName, labelAddress] : labelOrder) {
      if (static_cast<std::size_t>(labelAddress) == i) {
        std::cout << labelName << "\n";
        break;
      }
    }
    std::snprintf(address, sizeof address, "%08x: %08x", static_cast<unsigned>(i + offset), opcode[i]);
    if (i < sourceLines.size()) {
      std::cout << address << " " << sourceLines[i] << "\n";
    } else if (opcode[i] == 0) {
      std::cout << address << " \tend\n";
    }
  }
}

}  // namespace tolva
