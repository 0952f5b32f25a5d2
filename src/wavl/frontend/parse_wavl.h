#pragma once

#include <memory>
#include <string>

#include "wavl/frontend/expression.h"
#include "wavl/frontend/parser_context.h"

namespace tolva {

// Parses one program text into its syntax tree: resets the context, runs
// scanner and parser over the text and releases them on every path. Each
// error reaches the context's callback with its line. Returns the root, empty
// for a program without statements.
//
// Throws QXAWGCompilerException "Syntax error while parsing sequence" when an
// error was reported, and "Lexer error while parsing sequence" when the scanner
// cannot be created or fails internally; a binary literal beyond 64 bits
// passes its std::out_of_range through.
std::shared_ptr<Expression> parseWavl(WavlParserContext& context, std::string const& text);

}  // namespace tolva
