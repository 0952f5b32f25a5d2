/* Grammar of the sequencer language: C-like expressions without a comma
 * operator, declarations introduced by the six type keywords, the usual
 * statements plus repeat, and function definitions at the top level. The
 * parser stops at the first syntax error. */

%code requires {
#include <memory>

#include "wavl/frontend/expression.h"
#include "wavl/frontend/parser_context.h"
}

%code {
#include <exception>
#include <string>

int wavl_lex(WAVL_STYPE* value, void* scanner);
void wavl_error(tolva::WavlParserContext* context, tolva::Expression** root, void* scanner, char const* message);

using namespace tolva;

namespace {

// The generated parser holds its values in plain arrays and has no way to
// release them when an exception passes through it. A failing scanner
// therefore hands the parser the error token instead: the parser ends, its
// destructors release what the stack holds, and the caller rethrows the
// exception the context kept.
int scanGuarded(WAVL_STYPE* value, void* scanner, WavlParserContext* context) {
  try {
    return wavl_lex(value, scanner);
  } catch (...) {
    context->holdFailure(std::current_exception());
    return WAVL_error;
  }
}

}  // namespace

#undef yylex
#define yylex(value, scanner) scanGuarded(value, scanner, context)

namespace {

// Marks the target of an assignment.
void markAssigned(Expression* node) {
  node->valueCategory = eLVALUE;
  node->direction = eIN;
}

}  // namespace
}

%define api.pure full
%define api.prefix {wavl_}
%define parse.error custom
%parse-param {tolva::WavlParserContext* context} {tolva::Expression** root} {void* scanner}
%lex-param {void* scanner}

/* The layering of the expression rules, the dangling else, labels that may
 * stand without a statement and the top-level statement lists give these
 * conflicts, all resolved by shifting. Any change to the count is a change
 * to the language and must be looked at. */
%expect 66
%expect-rr 0  /* bison notes that only GLR parsers need this; an LALR parser refuses any */

%union {
  double number;
  char* text;
  tolva::Expression* expr;
}

%token <number> CONSTANT
%token <text> IDENTIFIER STRING_LITERAL
%token INC_OP DEC_OP LSH_OP RSH_OP LE_OP GE_OP EQ_OP NE_OP AND_OP OR_OP
%token MUL_ASSIGN DIV_ASSIGN MOD_ASSIGN ADD_ASSIGN SUB_ASSIGN LSH_ASSIGN RSH_ASSIGN AND_ASSIGN XOR_ASSIGN OR_ASSIGN
%token KW_CONST KW_CVAR KW_STRING KW_VAR KW_VOID KW_WAVE
%token KW_CASE KW_DEFAULT KW_IF KW_ELSE KW_SWITCH KW_WHILE KW_DO KW_FOR KW_CONTINUE KW_BREAK KW_RETURN KW_REPEAT
/* Declared here so that expected-token lists come out in this order. */
%token '(' ')' '[' ']' ',' '-' '+' '~' '!' '*' '/' '%' '<' '>' '&' '^' '|' '?' ':' '=' ';' '{' '}'

%nterm <expr> primary_expression postfix_expression argument_expression_list unary_expression
%nterm <expr> multiplicative_expression additive_expression shift_expression relational_expression
%nterm <expr> equality_expression and_expression exclusive_or_expression inclusive_or_expression
%nterm <expr> logical_and_expression logical_or_expression conditional_expression assignment_expression
%nterm <expr> expression constant_expression declaration init_declarator_list init_declarator
%nterm <expr> type_specifier declarator function_declarator parameter_list parameter_declaration
%nterm <expr> identifier initializer statement unlabeled_statement labeled_statement compound_statement
%nterm <expr> compound_body statement_list expression_statement selection_statement iteration_statement
%nterm <expr> jump_statement translation_unit external_declaration_list external_declaration
%nterm <expr> function_definition

/* Nodes still on the stack when a parse fails belong to no tree. */
%destructor { std::unique_ptr<tolva::Expression> discarded($$); } <expr>

%start translation_unit

%%

primary_expression
  : identifier                { $$ = $1; }
  | CONSTANT                  { $$ = createValue(context, $1); }
  | STRING_LITERAL            { $$ = createString(context, $1); }
  | '(' expression ')'        { $$ = $2; }
  ;

postfix_expression
  : primary_expression                                  { $$ = $1; }
  | postfix_expression '[' expression ']'               { $$ = createArray(context, $1, $3); }
  | postfix_expression '(' ')'                          { $$ = createFunctionCall(context, $1, nullptr); }
  | postfix_expression '(' argument_expression_list ')' { $$ = createFunctionCall(context, $1, $3); }
  | postfix_expression INC_OP                           { $$ = createOperator(context, $1, nullptr, EOperator::increment); }
  | postfix_expression DEC_OP                           { $$ = createOperator(context, $1, nullptr, EOperator::decrement); }
  ;

argument_expression_list
  : assignment_expression                               { $$ = $1; }
  | argument_expression_list ',' assignment_expression  { $$ = createOrAppendArgList(context, $1, $3); }
  ;

unary_expression
  : postfix_expression        { $$ = $1; }
  | INC_OP unary_expression   { $$ = createOperator(context, nullptr, $2, EOperator::increment); }
  | DEC_OP unary_expression   { $$ = createOperator(context, nullptr, $2, EOperator::decrement); }
  | '-' unary_expression      { $$ = createCommand(context, eNEG, {$2}); }
  | '+' unary_expression      { $$ = createCommand(context, ePOS, {$2}); }
  | '~' unary_expression      { $$ = createCommand(context, eINV, {$2}); }
  | '!' unary_expression      { $$ = createCommand(context, eNOT, {$2}); }
  ;

multiplicative_expression
  : unary_expression                                { $$ = $1; }
  | multiplicative_expression '*' unary_expression  { $$ = createOperator(context, $1, $3, EOperator::multiply); }
  | multiplicative_expression '/' unary_expression  { $$ = createOperator(context, $1, $3, EOperator::divide); }
  | multiplicative_expression '%' unary_expression  { $$ = createOperator(context, $1, $3, EOperator::modulo); }
  ;

additive_expression
  : multiplicative_expression                           { $$ = $1; }
  | additive_expression '+' multiplicative_expression   { $$ = createOperator(context, $1, $3, EOperator::plus); }
  | additive_expression '-' multiplicative_expression   { $$ = createOperator(context, $1, $3, EOperator::minus); }
  ;

shift_expression
  : additive_expression                         { $$ = $1; }
  | shift_expression LSH_OP additive_expression { $$ = createOperator(context, $1, $3, EOperator::leftShift); }
  | shift_expression RSH_OP additive_expression { $$ = createOperator(context, $1, $3, EOperator::rightShift); }
  ;

relational_expression
  : shift_expression                              { $$ = $1; }
  | relational_expression '<' shift_expression    { $$ = createOperator(context, $1, $3, EOperator::less); }
  | relational_expression '>' shift_expression    { $$ = createOperator(context, $1, $3, EOperator::greater); }
  | relational_expression LE_OP shift_expression  { $$ = createOperator(context, $1, $3, EOperator::lessEqual); }
  | relational_expression GE_OP shift_expression  { $$ = createOperator(context, $1, $3, EOperator::greaterEqual); }
  ;

equality_expression
  : relational_expression                             { $$ = $1; }
  | equality_expression EQ_OP relational_expression   { $$ = createOperator(context, $1, $3, EOperator::equal); }
  | equality_expression NE_OP relational_expression   { $$ = createOperator(context, $1, $3, EOperator::notEqual); }
  ;

and_expression
  : equality_expression                     { $$ = $1; }
  | and_expression '&' equality_expression  { $$ = createOperator(context, $1, $3, EOperator::bitAnd); }
  ;

exclusive_or_expression
  : and_expression                              { $$ = $1; }
  | exclusive_or_expression '^' and_expression  { $$ = createOperator(context, $1, $3, EOperator::bitXor); }
  ;

inclusive_or_expression
  : exclusive_or_expression                               { $$ = $1; }
  | inclusive_or_expression '|' exclusive_or_expression   { $$ = createOperator(context, $1, $3, EOperator::bitOr); }
  ;

logical_and_expression
  : inclusive_or_expression                                { $$ = $1; }
  | logical_and_expression AND_OP inclusive_or_expression  { $$ = createOperator(context, $1, $3, EOperator::logicalAnd); }
  ;

logical_or_expression
  : logical_and_expression                              { $$ = $1; }
  | logical_or_expression OR_OP logical_and_expression  { $$ = createOperator(context, $1, $3, EOperator::logicalOr); }
  ;

conditional_expression
  : logical_or_expression                                           { $$ = $1; }
  | logical_or_expression '?' expression ':' conditional_expression { $$ = createCondExpression(context, $1, $3, $5); }
  ;

assignment_expression
  : conditional_expression                                { $$ = $1; }
  | unary_expression '=' assignment_expression            { $$ = createOperator(context, $1, $3, EOperator::assign); markAssigned($1); }
  | unary_expression ADD_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::plus); markAssigned($1); }
  | unary_expression SUB_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::minus); markAssigned($1); }
  | unary_expression MUL_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::multiply); markAssigned($1); }
  | unary_expression DIV_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::divide); markAssigned($1); }
  | unary_expression MOD_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::modulo); markAssigned($1); }
  | unary_expression AND_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::bitAnd); markAssigned($1); }
  | unary_expression XOR_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::bitXor); markAssigned($1); }
  | unary_expression OR_ASSIGN assignment_expression      { $$ = createAssignOperator(context, $1, $3, EOperator::bitOr); markAssigned($1); }
  | unary_expression LSH_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::leftShift); markAssigned($1); }
  | unary_expression RSH_ASSIGN assignment_expression     { $$ = createAssignOperator(context, $1, $3, EOperator::rightShift); markAssigned($1); }
  ;

expression
  : assignment_expression     { $$ = $1; }
  ;

constant_expression
  : conditional_expression    { $$ = $1; }
  ;

declaration
  : type_specifier init_declarator_list ';'   { $$ = addVariableType(context, $2, $1, false); }
  ;

init_declarator_list
  : init_declarator                           { $$ = $1; }
  | init_declarator_list ',' init_declarator  { $$ = createOrAppendDeclList(context, $1, $3); }
  ;

init_declarator
  : declarator                  { $$ = $1; }
  | declarator '=' initializer  { $$ = createOperator(context, $1, $3, EOperator::assign); markAssigned($1); }
  ;

type_specifier
  : KW_VOID     { $$ = createVariableType(context, VarType::void_); }
  | KW_VAR      { $$ = createVariableType(context, VarType::var); }
  | KW_STRING   { $$ = createVariableType(context, VarType::string); }
  | KW_CONST    { $$ = createVariableType(context, VarType::const_); }
  | KW_CVAR     { $$ = createVariableType(context, VarType::cvar); }
  | KW_WAVE     { $$ = createVariableType(context, VarType::wave); }
  ;

declarator
  : identifier                              { $$ = $1; }
  | declarator '[' constant_expression ']'  { $$ = createArray(context, $1, $3); }
  | declarator '[' ']'                      { $$ = createArray(context, $1, nullptr); }
  ;

function_declarator
  : declarator '(' parameter_list ')'   { $$ = createFunctionCall(context, $1, $3); }
  | declarator '(' ')'                  { $$ = createFunctionCall(context, $1, nullptr); }
  ;

parameter_list
  : parameter_declaration                     { $$ = $1; }
  | parameter_list ',' parameter_declaration  { $$ = createOrAppendParamList(context, $1, $3); }
  ;

parameter_declaration
  : type_specifier declarator   { $$ = addVariableType(context, $2, $1, false); }
  | type_specifier              { $$ = $1; }
  ;

identifier
  : IDENTIFIER    { $$ = createVariable(context, $1); }
  ;

initializer
  : assignment_expression   { $$ = $1; }
  ;

statement
  : labeled_statement     { $$ = $1; }
  | unlabeled_statement   { $$ = $1; }
  ;

unlabeled_statement
  : compound_statement    { $$ = $1; }
  | expression_statement  { $$ = $1; }
  | selection_statement   { $$ = $1; }
  | iteration_statement   { $$ = $1; }
  | jump_statement        { $$ = $1; }
  ;

labeled_statement
  : KW_CASE constant_expression ':' unlabeled_statement   { $$ = createCase(context, $2, $4); }
  | KW_DEFAULT ':' unlabeled_statement                    { $$ = createCase(context, nullptr, $3); }
  | KW_CASE constant_expression ':'                       { $$ = createCase(context, $2, nullptr); }
  | KW_DEFAULT ':'                                        { $$ = createCase(context, nullptr, nullptr); }
  ;

compound_statement
  : '{' '}'                 { $$ = nullptr; }
  | '{' compound_body '}'   { $$ = $2; }
  ;

compound_body
  : declaration                   { $$ = $1; }
  | statement                     { $$ = $1; }
  | compound_body declaration     { $$ = createOrAppendStmtList(context, $1, $2); }
  | compound_body statement       { $$ = createOrAppendStmtList(context, $1, $2); }
  ;

statement_list
  : statement                   { $$ = $1; }
  | statement_list statement    { $$ = createOrAppendStmtList(context, $1, $2); }
  ;

expression_statement
  : ';'               { $$ = nullptr; }
  | expression ';'    { $$ = $1; }
  ;

selection_statement
  : KW_IF '(' expression ')' statement                      { $$ = createIf(context, $3, $5); }
  | KW_IF '(' expression ')' statement KW_ELSE statement    { $$ = createIfElse(context, $3, $5, $7); }
  | KW_SWITCH '(' expression ')' compound_statement         { $$ = createSwitch(context, $3, $5); }
  ;

iteration_statement
  : KW_WHILE '(' expression ')' statement                                         { $$ = createWhile(context, $3, $5); }
  | KW_DO statement KW_WHILE '(' expression ')' ';'                               { $$ = createDoWhile(context, $5, $2); }
  | KW_FOR '(' declaration expression_statement ')' statement                     { $$ = createFor(context, $3, $4, nullptr, $6); }
  | KW_FOR '(' expression_statement expression_statement ')' statement            { $$ = createFor(context, $3, $4, nullptr, $6); }
  | KW_FOR '(' declaration expression_statement expression ')' statement          { $$ = createFor(context, $3, $4, $5, $7); }
  | KW_FOR '(' expression_statement expression_statement expression ')' statement { $$ = createFor(context, $3, $4, $5, $7); }
  | KW_REPEAT '(' expression ')' statement                                        { $$ = createRepeat(context, $3, $5); }
  ;

jump_statement
  : KW_CONTINUE ';'           { $$ = createCommand(context, eCONTINUE, {}); }
  | KW_BREAK ';'              { $$ = createCommand(context, eBREAK, {}); }
  | KW_RETURN ';'             { $$ = createCommand(context, eRETURN, {}); }
  | KW_RETURN expression ';'  { $$ = createCommand(context, eRETURN, {$2}); }
  ;

translation_unit
  : %empty                      { $$ = nullptr; }
  | external_declaration_list   { *root = $1; $$ = nullptr; /* the caller owns the tree now */ }
  ;

external_declaration_list
  : external_declaration                              { $$ = $1; }
  | external_declaration_list external_declaration    { $$ = createOrAppendStmtList(context, $1, $2); }
  ;

external_declaration
  : function_definition   { $$ = $1; }
  | declaration           { $$ = $1; }
  | statement_list        { $$ = $1; }
  ;

function_definition
  : type_specifier function_declarator compound_statement   { $$ = createFunction(context, $2, $3, $1); }
  ;

%%

void wavl_error(tolva::WavlParserContext* context, tolva::Expression**, void*, char const* message) {
  context->setSyntaxError();
  // Called from inside the parser: a throwing callback must not cross it.
  try {
    context->raiseError(message);
  } catch (...) {
    context->holdFailure(std::current_exception());
  }
}

namespace {

// Symbol names as the language's error messages spell them.
std::string symbolName(yysymbol_kind_t kind) {
  switch (kind) {
    case YYSYMBOL_YYEOF:
      return "$end";
    case YYSYMBOL_YYUNDEF:
      return "$undefined";
    default:
      return yysymbol_name(kind);
  }
}

}  // namespace

// "syntax error, unexpected X[, expecting A[ or B[ or C[ or D]]]]": the
// expected list is given only when the state accepts at most four tokens.
static int yyreport_syntax_error(yypcontext_t const* ctx, tolva::WavlParserContext* context,
                                 tolva::Expression** root, void* scanner) {
  std::string message = "syntax error";
  yysymbol_kind_t const lookahead = yypcontext_token(ctx);
  if (lookahead != YYSYMBOL_YYEMPTY) {
    message += ", unexpected " + symbolName(lookahead);
    constexpr int maxExpected = 4;
    yysymbol_kind_t expected[maxExpected];
    int const count = yypcontext_expected_tokens(ctx, expected, maxExpected);
    if (count < 0) {
      return count;
    }
    for (int i = 0; i < count; ++i) {
      message += (i == 0 ? ", expecting " : " or ") + symbolName(expected[i]);
    }
  }
  wavl_error(context, root, scanner, message.c_str());
  return 0;
}
