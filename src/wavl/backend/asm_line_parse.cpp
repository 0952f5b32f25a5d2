#include "wavl/backend/asm_line_parse.h"

#include <algorithm>

#include "base/logging/log_record.h"
#include "wavl/backend/asm_parser.h"
#include "wavl/frontend/scanner_support.h"
// The scanner interface speaks of YYSTYPE; ours is the parser's value type.
#define YYSTYPE ASMP_STYPE
#include "wavl/backend/asm_lexer.h"

namespace tolva {

AsmExpression* AsmLineParse::hold(std::shared_ptr<AsmExpression> expression) {
  if (!expression) return nullptr;
  nodes_.push_back(std::move(expression));
  return nodes_.back().get();
}

std::shared_ptr<AsmExpression> AsmLineParse::share(AsmExpression const* expression) const {
  if (expression == nullptr) return nullptr;
  auto const found = std::find_if(nodes_.rbegin(), nodes_.rend(),
                                  [expression](auto const& node) { return node.get() == expression; });
  return found == nodes_.rend() ? nullptr : *found;
}

namespace {

class Scanner {
 public:
  explicit Scanner(AsmParserContext& context) { ok_ = asmp_lex_init_extra(&context, &scanner_) == 0; }
  ~Scanner() {
    if (ok_) asmp_lex_destroy(scanner_);
  }
  Scanner(Scanner const&) = delete;
  Scanner& operator=(Scanner const&) = delete;

  bool ok() const { return ok_; }
  yyscan_t get() const { return scanner_; }

 private:
  yyscan_t scanner_ = nullptr;
  bool ok_ = false;
};

class InputBuffer {
 public:
  InputBuffer(Scanner const& scanner, std::string const& text)
      : scanner_(scanner), buffer_(asmp__scan_bytes(text.data(), static_cast<int>(text.size()), scanner.get())) {}
  ~InputBuffer() { asmp__delete_buffer(buffer_, scanner_.get()); }
  InputBuffer(InputBuffer const&) = delete;
  InputBuffer& operator=(InputBuffer const&) = delete;

 private:
  Scanner const& scanner_;
  YY_BUFFER_STATE buffer_;
};

}  // namespace

std::shared_ptr<AsmExpression> parseAsmLine(AsmParserContext& context, std::string const& line) {
  // Every line counts, parsed or not, so that each message names the line
  // it was raised on.
  struct NextLine {
    AsmParserContext& context;
    ~NextLine() { context.incrementLineNumber(); }
  } nextLine{context};
  AsmLineParse parse(context);
  try {
    Scanner scanner(context);
    if (!scanner.ok()) {
      TOLVA_LOG(error) << "Couldn't initialize asmParser\n";
      return nullptr;
    }
    InputBuffer input(scanner, line);
    if (asmp_parse(&parse, scanner.get()) != 0) {
      TOLVA_LOG(error) << "asmParser error\n";
      return nullptr;
    }
  } catch (detail::WavlScannerFatalError const& e) {
    // Only a fault of the scanner itself gets here; the line is lost, and
    // the text must fail rather than go on without it.
    context.raiseError(e.what());
    context.setSyntaxError();
    TOLVA_LOG(error) << "asmParser error\n";
    return nullptr;
  }
  return parse.result();
}

}  // namespace tolva
