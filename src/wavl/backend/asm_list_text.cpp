// The text forms of an instruction list: the debug listing, and the
// assembler text that can be read back into a list with its placeholder tree.

#include <cctype>
#include <iomanip>
#include <ostream>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "wavl/backend/awg_assembler.h"
#include "wavl/backend/node.h"
#include "wavl/common/asm_list.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/json_fields.h"

namespace tolva {

namespace {

bool isMessage(Assembler::Command command) { return command == Assembler::msg || command == Assembler::err; }

// Entries are numbered as the reader will number them again: comment lines,
// messages and placeholders without a node take no number, so that a node's
// "asmId" names its placeholder's entry after a round trip.
bool takesNumber(AsmList::Asm const& entry) {
  auto const command = entry.assembler.command;
  return !(command == Assembler::comment || isMessage(command) || (command == Assembler::none && !entry.node));
}

bool isPlainWord(std::string const& text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (char const c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A message text that is not one word travels in double quotes, so that
// blanks, commas, comment marks and line ends in it survive the reader.
std::string quoted(std::string const& text) {
  std::string out = "\"";
  for (char const c : text) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string unquoted(std::string const& text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) {
      char const c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text form puts one blank after the comment mark.
std::string commentOf(std::string const& text) { return !text.empty() && text[0] == ' ' ? text.substr(1) : text; }

std::string entryLine(AsmList::Asm const& entry) {
  Assembler const& a = entry.assembler;
  if (isMessage(a.command)) {
    std::string text = "\t" + Assembler::commandToString(a.command);
    if (!a.immediates.empty()) {
      std::string const message = toString(a.immediates.front());
      text += " " + (isPlainWord(message) ? message : quoted(message));
    }
    return text;
  }
  if (a.command == Assembler::label || a.command == Assembler::comment || !entry.disableOpt) return a.str(true);
  // The marker stands before the comment column: behind it, it would be
  // read as part of the comment.
  std::string text = a.str(false) + " #disableOpt";
  if (!a.commentText.empty()) {
    if (text.size() < 25) text.resize(25, ' ');
    text += "// " + a.commentText;
  }
  return text;
}

}  // namespace

std::string AsmList::Asm::serializeNodeToJsonString(std::unordered_map<int, int> const& idMap) const {
  return boost::json::serialize(node->toJson(idMap));
}

void AsmList::print(bool showPlaceholders, std::ostream& out, bool withNumbers) const {
  for (auto const& entry : entries_) {
    if (withNumbers) out << std::setw(3) << entry.line << " (" << std::setw(3) << entry.id << "): ";
    if (entry.assembler.command != Assembler::none) {
      out << entry.assembler.str(true);
    } else if (showPlaceholders) {
      out << (entry.node ? "// placeholder: " + entry.node->toString() : std::string("// <empty command>"));
    }
    out << "\n";
  }
}

std::string AsmList::serialize() const {
  std::unordered_map<int, int> numbers;
  int next = 0;
  for (auto const& entry : entries_) {
    if (takesNumber(entry)) numbers[entry.id] = next++;
  }
  std::string text;
  for (auto const& entry : entries_) {
    if (entry.assembler.command != Assembler::none) {
      text += entryLine(entry) + "\n";
    } else if (entry.node) {
      text += "placeholder # " + entry.serializeNodeToJsonString(numbers) + "\n";
    }
  }
  return text;
}

std::pair<AsmList, std::string> AsmList::parseStringToAsmList(std::string const& text) {
  DeviceConstants const constants = getDeviceConstants(AwgDeviceType(2));
  AWGAssembler assembler(constants);
  auto const statements = assembler.assembleStringToExpressionsVec(text);

  AsmList list;
  std::unordered_map<int, boost::json::value> nodeJson;
  Node::NodeMap nodes;
  std::int32_t count = 0;
  for (auto const& statement : statements) {
    if (statement->labelDef) {
      Asm label;
      label.id = Asm::createUniqueID();
      label.assembler.command = Assembler::label;
      label.assembler.labelName = statement->labelDef->name;
      label.line = count++;
      list.append(label);
      if (statement->command == Assembler::label) continue;
    }
    Asm entry;
    entry.line = count++;
    entry.assembler.command = statement->command;
    if (isMessage(statement->command) || statement->command == Assembler::comment) {
      entry.id = -1;
      entry.disableOpt = true;
      if (statement->command == Assembler::comment) {
        entry.assembler.commentText = commentOf(statement->commentText);
      } else {
        std::string message;
        if (!statement->args.empty()) message = unquoted(statement->args.front()->name);
        entry.assembler.immediates = {Immediate(message)};
      }
      list.append(entry);
      continue;
    }
    // Numbers before the registers lead; the rest follow them.
    std::vector<int> registers;
    std::vector<Immediate> numbers;
    for (auto const& arg : statement->args) {
      switch (arg->kind) {
        case AsmOperationType::reg:
          if (registers.empty()) entry.assembler.leadImmediates.swap(numbers);
          registers.push_back(arg->value);
          break;
        case AsmOperationType::value:
          numbers.emplace_back(static_cast<int>(arg->value));
          break;
        case AsmOperationType::cmd:
        case AsmOperationType::name:
          entry.assembler.labelName = arg->name;
          break;
      }
    }
    entry.assembler.immediates = std::move(numbers);
    auto const at = [&registers](std::size_t i) { return i < registers.size() ? AsmRegister(registers[i]) : AsmRegister(); };
    switch (Assembler::getRegisterOrder(statement->command)) {
      case 1:
        entry.assembler.srcReg = at(0);
        break;
      case 2:
        entry.assembler.dstReg = at(0);
        break;
      case 3:
        entry.assembler.firstReg = at(0);
        entry.assembler.srcReg = at(1);
        break;
      case 4:
        entry.assembler.dstReg = at(0);
        entry.assembler.srcReg = at(1);
        break;
      default:
        break;
    }
    entry.assembler.commentText = commentOf(statement->commentText);
    entry.id = Asm::createUniqueID();
    if (statement->nodeText) {
      auto json = boost::json::parse(*statement->nodeText);
      entry.node = Node::fromJson(json);
      nodes[entry.node->nodeId] = entry.node;
      nodeJson[entry.id] = std::move(json);
    }
    entry.disableOpt = statement->optDisabled;
    list.append(entry);
  }
  // A node's "asmId" must name a numbered entry of this text; one that names
  // nothing would leave the list unable to be written again.
  std::unordered_set<int> numbered;
  for (auto const& entry : list) {
    if (takesNumber(entry)) numbered.insert(entry.id);
  }
  for (auto const& entry : list) {
    if (entry.node && !numbered.contains(entry.node->asmId)) {
      detail::jsonMismatch(boost::json::error::not_found, "asmId");
    }
  }
  for (auto const& entry : list) {
    if (entry.node) entry.node->installPointers(nodes, nodeJson.at(entry.id));
  }
  return {std::move(list), assembler.getReport()};
}

AsmList AsmList::deserialize(std::string const& text) { return parseStringToAsmList(text).first; }

}  // namespace tolva
