/*
 * Turns program text into a syntax tree by running the generated scanner and parser under two
 * small owners that release the scanner and its input buffer. Errors are collected in the context
 * while the parser runs and become exceptions only after it has returned.
 */
#include "wavl/frontend/parse_wavl.h"

#include <exception>

#include "base/errors/exception.h"
#include "wavl/frontend/scanner_support.h"
#include "wavl/frontend/wavl_parser.h"
// The scanner interface speaks of YYSTYPE; ours is the parser's value type.
#define YYSTYPE WAVL_STYPE
#include "wavl/frontend/wavl_lexer.h"


namespace tolva {
namespace {

[[noreturn]] void throwLexerError() {
  BOOST_THROW_EXCEPTION(QXAWGCompilerException("Lexer error while parsing sequence"));
}

class Scanner {
 public:
  explicit Scanner(WavlParserContext& context) {
    // If this fails, the constructor throws and the destructor does not run.
    if (wavl_lex_init_extra(&context, &scanner_) != 0) {
      throwLexerError();
    }
  }
  ~Scanner() { wavl_lex_destroy(scanner_); }
  Scanner(Scanner const&) = delete;
  Scanner& operator=(Scanner const&) = delete;

  yyscan_t get() const { return scanner_; }

 private:
  yyscan_t scanner_ = nullptr;
};

// Must be destroyed before its Scanner, whose handle it needs for the release; declaring it second
// ensures that.
class InputBuffer {
 public:
  InputBuffer(Scanner const& scanner, std::string const& text)
      : scanner_(scanner), buffer_(wavl__scan_string(text.c_str(), scanner.get())) {}
  ~InputBuffer() { wavl__delete_buffer(buffer_, scanner_.get()); }
  InputBuffer(InputBuffer const&) = delete;
  InputBuffer& operator=(InputBuffer const&) = delete;

 private:
  Scanner const& scanner_;
  YY_BUFFER_STATE buffer_;
};

}  // namespace

std::shared_ptr<Expression> parseWavl(WavlParserContext& context, std::string const& text) {
  context.reset();
  std::shared_ptr<Expression> root;
  try {
    Scanner scanner(context);
    InputBuffer input(scanner, text);
    Expression* rootNode = nullptr;
    wavl_parse(&context, &rootNode, scanner.get());
    // Takes ownership before any rethrow, so that the tree is freed when the parse failed.
    root.reset(rootNode);
    // Held while the parser ran; the parser has released its stack by now.
    if (auto failure = context.takeFailure()) std::rethrow_exception(failure);
  } catch (detail::WavlScannerFatalError const&) {
    // A held scanner failure rethrown above ends up here as well.
    throwLexerError();
  }
  if (context.hadSyntaxError()) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException("Syntax error while parsing sequence"));
  }
  return root;
}

}  // namespace tolva
