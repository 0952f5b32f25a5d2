#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wavl/backend/asm_expression.h"
#include "wavl/backend/asm_parser_context.h"

namespace tolva {

// The state of parsing one line of assembler text: the context the line
// shares with the rest of its text, the nodes made so far (the grammar's
// stack refers to them by plain pointer, so a failed line leaks nothing) and
// the line's result.
class AsmLineParse {
 public:
  explicit AsmLineParse(AsmParserContext& context) : context_(context) {}

  AsmParserContext& context() { return context_; }

  // Keeps `expression` alive for the rest of the line; none stays none.
  AsmExpression* hold(std::shared_ptr<AsmExpression> expression);
  // The owning pointer of a node this line made; none for none.
  std::shared_ptr<AsmExpression> share(AsmExpression const* expression) const;

  void setResult(AsmExpression const* expression) { result_ = share(expression); }
  std::shared_ptr<AsmExpression> const& result() const { return result_; }

 private:
  AsmParserContext& context_;
  std::vector<std::shared_ptr<AsmExpression>> nodes_;
  std::shared_ptr<AsmExpression> result_;
};

// Parses one line (without its line end). Errors go to the context; a line
// that fails to parse, an empty line and a line inside a comment give none.
std::shared_ptr<AsmExpression> parseAsmLine(AsmParserContext& context, std::string const& line);

}  // namespace tolva
