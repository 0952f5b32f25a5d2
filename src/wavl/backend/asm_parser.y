/* Grammar of one line of assembler text: an optional label, a mnemonic with
 * comma-separated operands, or a placeholder line, optionally followed by the
 * marker that exempts the line from optimisation. The actions build the
 * line's expression as they recognise its parts, so a line whose tail fails
 * still has its label and command recorded in the context. */

%code requires {
#include "wavl/backend/asm_expression.h"
#include "wavl/backend/asm_line_parse.h"
}

%code {
#include <optional>
#include <string>

#include "wavl/backend/asm_line_actions.h"

int asmp_lex(ASMP_STYPE* value, void* scanner);
void asmp_error(tolva::AsmLineParse* parse, void* scanner, char const* message);

using namespace tolva;

namespace {

// Every instruction or label line takes one program counter step.
AsmExpression* command(AsmLineParse* parse, AsmExpression* operands, AsmExpression* commandNode,
                       char const* label) {
  auto& context = parse->context();
  std::optional<std::string> labelText;
  if (label != nullptr) labelText = label;
  AsmExpression* result = parse->hold(
      addCommand(context, parse->share(operands), parse->share(commandNode), context.programCounter(), labelText));
  context.incrementProgramCounter();
  return result;
}

}  // namespace
}

%define api.pure full
%define api.prefix {asmp_}
/* Token names stay as the messages spell them; their C names get a prefix so
 * that they never meet the front end's. */
%define api.token.prefix {ASMP_TOK_}
%define parse.error custom
%parse-param {tolva::AsmLineParse* parse} {void* scanner}
%lex-param {void* scanner}

/* Any conflict is a change to the language. */
%expect 0

%union {
  int number;
  char const* text;
  tolva::AsmExpression* expr;
}

/* Declared in this order so that expected-token lists name them so. */
%token <number> REGISTER
%token <text> STRING STRING_LITERAL
%token <number> NUMBER
%token <text> PLACEHOLDER_LINE
%token DISABLE_OPT
%token ':' ','

%nterm <expr> inst placeholder cmd argList arg
%nterm <text> lbl

%start line

%%

line
  : %empty              { }
  | inst DISABLE_OPT    { parse->setResult($1); parse->context().disableOpt(); }
  | inst                { parse->setResult($1); parse->context().enableOpt(); }
  ;

inst
  : placeholder         { $$ = $1; }
  | cmd                 { $$ = command(parse, nullptr, $1, nullptr); }
  | cmd argList         { $$ = command(parse, $2, $1, nullptr); }
  | lbl cmd             { $$ = command(parse, nullptr, $2, $1); }
  | lbl cmd argList     { $$ = command(parse, $3, $2, $1); }
  | lbl                 { $$ = command(parse, nullptr, nullptr, $1); }
  ;

placeholder
  : PLACEHOLDER_LINE    { $$ = parse->hold(addNode(parse->context(), $1)); }
  ;

lbl
  : STRING ':'          { $$ = $1; }
  ;

cmd
  : STRING              { $$ = parse->hold(createName($1)); }
  ;

argList
  : arg                 { $$ = parse->hold(createArgList(parse->share($1))); }
  | argList ',' arg     { $$ = parse->hold(appendArgList(parse->share($1), parse->share($3))); }
  | STRING_LITERAL      { $$ = parse->hold(createArgList(createName($1))); }
  ;

arg
  : REGISTER            { $$ = parse->hold(createRegister($1)); }
  | NUMBER              { $$ = parse->hold(createValue($1)); }
  | STRING              { $$ = parse->hold(createName($1)); }
  ;

%%

void asmp_error(tolva::AsmLineParse* parse, void*, char const* message) {
  parse->context().raiseError(message);
  parse->context().setSyntaxError();
}

// "syntax error, unexpected X[, expecting A[ or B[ or C[ or D]]]]": the
// expected list is given only when the state accepts at most four tokens.
static int yyreport_syntax_error(yypcontext_t const* ctx, tolva::AsmLineParse* parse, void* scanner) {
  std::string message = "syntax error";
  yysymbol_kind_t const lookahead = yypcontext_token(ctx);
  if (lookahead != YYSYMBOL_YYEMPTY) {
    message += std::string(", unexpected ") + yysymbol_name(lookahead);
    constexpr int maxExpected = 4;
    yysymbol_kind_t expected[maxExpected];
    int const count = yypcontext_expected_tokens(ctx, expected, maxExpected);
    if (count < 0) return count;
    for (int i = 0; i < count; ++i) {
      message += std::string(i == 0 ? ", expecting " : " or ") + yysymbol_name(expected[i]);
    }
  }
  asmp_error(parse, scanner, message.c_str());
  return 0;
}
