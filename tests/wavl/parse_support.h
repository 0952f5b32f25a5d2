#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wavl/frontend/expression.h"

namespace tolva::testing {

// Compact text of a syntax tree, for comparing with expected trees:
// "(= x^ (+ x 1))" and so on. "_" is an empty child, "^" marks an assignment
// target, ":type" a declared type, "<type>" a bare type node.
std::string dumpTree(Expression const* node);

// The tokens of a text as "NAME(value)" or "'c'", one entry per token.
std::vector<std::string> scanTokens(std::string const& text, std::vector<std::string>* errors = nullptr);

struct ParseOutcome {
  std::shared_ptr<Expression> root;
  std::vector<std::string> errors;  // "<line>: <message>"
  std::string failure;              // what the parse threw, if anything
};

// Parses as the compiler does: every reported message is an error that fails
// the parse.
ParseOutcome parseProgram(std::string const& text);

}  // namespace tolva::testing
