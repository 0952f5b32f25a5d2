/*
 * Turns program text into plain strings that tests can compare. scanTokens runs the lexer alone,
 * parseProgram runs the whole parser and gathers its messages, and dumpTree writes an expression
 * tree on one line. Each run has a context of its own, so no errors pass from one to the next.
 */
#include "wavl/parse_support.h"

#include <sstream>

#include "wavl/frontend/parse_wavl.h"
#include "wavl/frontend/parser_context.h"
#include "wavl/frontend/wavl_parser.h"
// The flex header uses YYSTYPE in its declarations, so the macro has to be defined before the
// include.
#define YYSTYPE WAVL_STYPE
#include "wavl/frontend/wavl_lexer.h"

namespace tolva::testing {

// Works recursively, and a missing child shows as an underscore so that the others keep their
// place. Values and type nodes return early, without the marks for lvalue and type. Variables are
// written without brackets, even when they have children.
std::string dumpTree(Expression const* node) {
  if (node == nullptr) {
    return "_";
  }
  std::ostringstream out;
  switch (node->type) {
    case eVALUE:
      if (node->varType == VarType::string) {
        out << node->name;
      } else {
        out << node->value;
      }
      return out.str();
    case eVARIABLETYPE:
      return "<" + str(node->varType) + ">";
    case eVARIABLE:
      out << node->name;
      break;
    case eOPERATOR:
      out << "(" << str(node->op);
      break;
    case eCOMMAND:
      out << "(" << str(node->command);
      break;
    default:
      out << "(" << str(node->type);
      break;
  }
  if (node->valueCategory == eLVALUE) out << "^";
  if (node->varType != VarType::notype) out << ":" << str(node->varType);
  if (node->type == eVARIABLE && node->children.empty()) {
    return out.str();
  }
  for (auto const& child : node->children) {
    out << " " << dumpTree(child.get());
  }
  if (node->type != eVARIABLE) out << ")";
  return out.str();
}

namespace {

std::string tokenName(int token) {
  static char const* const names[] = {
      "CONSTANT",   "IDENTIFIER", "STRING_LITERAL", "INC_OP",     "DEC_OP",     "LSH_OP",     "RSH_OP",
      "LE_OP",      "GE_OP",      "EQ_OP",          "NE_OP",      "AND_OP",     "OR_OP",      "MUL_ASSIGN",
      "DIV_ASSIGN", "MOD_ASSIGN", "ADD_ASSIGN",     "SUB_ASSIGN", "LSH_ASSIGN", "RSH_ASSIGN", "AND_ASSIGN",
      "XOR_ASSIGN", "OR_ASSIGN",  "KW_CONST",       "KW_CVAR",    "KW_STRING",  "KW_VAR",     "KW_VOID",
      "KW_WAVE",    "KW_CASE",    "KW_DEFAULT",     "KW_IF",      "KW_ELSE",    "KW_SWITCH",  "KW_WHILE",
      "KW_DO",      "KW_FOR",     "KW_CONTINUE",    "KW_BREAK",   "KW_RETURN",  "KW_REPEAT"};
  // The table follows the token numbers without a gap: 258 is CONSTANT and 298, at index 40, is
  // KW_REPEAT. Other tokens are single characters, so 43 comes out as '+'.
  if (token >= 258 && token <= 298) return names[token - 258];
  return std::string("'") + static_cast<char>(token) + "'";
}

}  // namespace

std::vector<std::string> scanTokens(std::string const& text, std::vector<std::string>* errors) {
  WavlParserContext context;
  context.setErrorCallback([errors](int line, std::string const& message) {
    if (errors) errors->push_back(std::to_string(line) + ": " + message);
  });
  yyscan_t scanner = nullptr;
  // The context goes in as the scanner's extra data, which is how the lexer can reach the error
  // callback set above.
  wavl_lex_init_extra(&context, &scanner);
  YY_BUFFER_STATE buffer = wavl__scan_string(text.c_str(), scanner);
  std::vector<std::string> tokens;
  WAVL_STYPE value{};
  try {
    for (int token = wavl_lex(&value, scanner); token != 0; token = wavl_lex(&value, scanner)) {
      std::string entry = tokenName(token);
      if (token == CONSTANT) {
        std::ostringstream number;
        // 17 digits keep different doubles apart; 0.1 is written as 0.10000000000000001.
        number.precision(17);
        number << value.number;
        entry += "(" + number.str() + ")";
      } else if (token == IDENTIFIER || token == STRING_LITERAL) {
        entry += "(" + std::string(value.text) + ")";
      }
      tokens.push_back(entry);
    }
  } catch (...) {
    // The scanner is a C object without a destructor, so it has to be freed by hand before the
    // exception goes on. The buffer goes first because deleting it still needs the scanner.
    wavl__delete_buffer(buffer, scanner);
    wavl_lex_destroy(scanner);
    throw;
  }
  wavl__delete_buffer(buffer, scanner);
  wavl_lex_destroy(scanner);
  return tokens;
}

ParseOutcome parseProgram(std::string const& text) {
  ParseOutcome outcome;
  WavlParserContext context;
  context.setErrorCallback([&](int line, std::string const& message) {
    outcome.errors.push_back(std::to_string(line) + ": " + message);
    // The callback replaces any other handling of the message, so it also marks the context as
    // failed.
    context.setSyntaxError();
  });
  try {
    outcome.root = parseWavl(context, text);
  } catch (std::exception const& e) {
    // Messages gathered before the exception stay in errors, and root keeps its initial value.
    outcome.failure = e.what();
  }
  return outcome;
}

}  // namespace tolva::testing
