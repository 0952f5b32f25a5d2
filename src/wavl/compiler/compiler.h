#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utils/cancel_callback.h"
#include "wavl/builtins/custom_functions.h"
#include "wavl/common/asm_list.h"
#include "wavl/common/assembler.h"
#include "wavl/common/error_messages.h"
#include "wavl/compiler/compiler_exception.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/expression.h"
#include "wavl/frontend/parser_context.h"

namespace tolva {

class AsmCommands;
class Node;
class Resources;
class StaticResources;
class WavetableFront;
class WavetableIR;
class WaveformGenerator;
struct AWGCompilerConfig;
struct DeviceConstants;

// Compiles the source text of one program into the instruction records that
// the assembler encodes, with the table of the waveforms it plays. One
// compiler serves one compilation on one thread: construct, set the
// callbacks, compile, then read the messages and results.
class Compiler {
 public:
  using Program = std::pair<std::vector<Assembler>, std::shared_ptr<WavetableIR>>;

  // Evaluations nest at most this deep; deeper programs are refused.
  static constexpr std::uint64_t maxEvalDepth = 500;

  Compiler(AWGCompilerConfig const& config, DeviceConstants const& deviceConstants,
           std::shared_ptr<WavetableFront> wavetableFront);
  Compiler(Compiler const&) = delete;
  Compiler& operator=(Compiler const&) = delete;
  ~Compiler();

  // Throws CompilerException when a stage cannot go on; what it recorded
  // until then stays in the messages.
  Program compile(std::string const& source);
  // CR LF becomes LF (a stray CR then stays); a text with CR alone has them
  // read as LF.
  std::string unifyLineEndings(std::string const& text) const;
  std::shared_ptr<Expression> parse(std::string const& text);

  std::shared_ptr<EvalResults> evaluate(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  void printAST(std::shared_ptr<Expression> const& node, std::string const& prefix) const;

  std::shared_ptr<EvalResults> evalStmtList(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalStmt(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalDeclList(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalValue(std::shared_ptr<Expression> const& node);
  std::shared_ptr<EvalResults> evalVariable(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalOperation(std::shared_ptr<Expression> const& node,
                                             std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalArray(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalAssign(std::shared_ptr<EvalResults> const& left,
                                          std::shared_ptr<EvalResults> const& right,
                                          std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalInc(std::shared_ptr<EvalResults> const& left,
                                       std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalDec(std::shared_ptr<EvalResults> const& left,
                                       std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);

  std::shared_ptr<EvalResults> evalCommand(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);

  // Binary operators. Each returns a new result, or one of its operands
  // where an operation leaves a value as it is.
  std::shared_ptr<EvalResults> evalPlus(std::shared_ptr<EvalResults> const& left,
                                        std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalMinus(std::shared_ptr<EvalResults> const& left,
                                         std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalMult(std::shared_ptr<EvalResults> const& left,
                                        std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalDiv(std::shared_ptr<EvalResults> const& left,
                                       std::shared_ptr<EvalResults> const& right);
  std::shared_ptr<EvalResults> evalMod(std::shared_ptr<EvalResults> const& left,
                                       std::shared_ptr<EvalResults> const& right);
  // `toRight` is true for >>; a negative count shifts the other way.
  std::shared_ptr<EvalResults> evalShift(std::shared_ptr<EvalResults> const& left,
                                         std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope,
                                         bool toRight);
  std::shared_ptr<EvalResults> evalGreater(std::shared_ptr<EvalResults> const& left,
                                           std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalLower(std::shared_ptr<EvalResults> const& left,
                                         std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalEqual(std::shared_ptr<EvalResults> const& left,
                                         std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  // Changes and returns `operand`.
  std::shared_ptr<EvalResults> invertBool(std::shared_ptr<EvalResults> operand, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalAnd(std::shared_ptr<EvalResults> const& left,
                                       std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalOr(std::shared_ptr<EvalResults> const& left,
                                      std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalLogAnd(std::shared_ptr<EvalResults> left, std::shared_ptr<EvalResults> right,
                                          std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalLogOr(std::shared_ptr<EvalResults> left, std::shared_ptr<EvalResults> right,
                                         std::shared_ptr<Resources> scope);

  // Prefix operators on the only child of `node`.
  std::shared_ptr<EvalResults> evalNeg(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalPos(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalInv(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalNot(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);

  // Conditions: a truth value of any result, and the branch that skips to
  // `label` (zero or one entry).
  std::shared_ptr<EvalResults> valueToBool(std::shared_ptr<EvalResults> const& operand,
                                           std::shared_ptr<Resources> scope);
  AsmList jumpIfZero(std::shared_ptr<EvalResults> const& condition, std::string const& label);
  AsmList jumpIfNotZero(std::shared_ptr<EvalResults> const& condition, std::string const& label);

  std::shared_ptr<EvalResults> evalIf(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalIfElse(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalCondExpression(std::shared_ptr<Expression> const& node,
                                                  std::shared_ptr<Resources> scope);

  // A switch compares a run-time selector against each case in a chain of
  // equal length for every case; a compile-time selector keeps only the
  // matching case (or the default).
  std::shared_ptr<EvalResults> evalSwitch(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::vector<std::shared_ptr<EvalResults>> evalCases(std::shared_ptr<Expression> const& body,
                                                      std::shared_ptr<Resources> const& scope,
                                                      std::shared_ptr<EvalResults> const& selector);
  void evalCaseBody(std::shared_ptr<Expression> const& statement, std::vector<std::shared_ptr<EvalResults>>& cases,
                    std::shared_ptr<Resources> const& scope, std::shared_ptr<EvalResults> const& selector);
  std::shared_ptr<EvalResults> evalCase(std::shared_ptr<Expression> const& statement,
                                        std::shared_ptr<Resources> const& scope);

  // User functions: a definition registers the function and checks its
  // body; each call expands a fresh copy of the body inline, ending at a
  // label of its own to which the body's returns branch.
  std::shared_ptr<EvalResults> evalFunction(std::shared_ptr<Expression> const& definition,
                                            std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalFunctionCall(std::shared_ptr<Expression> const& call,
                                                std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalArgList(std::shared_ptr<Expression> const& list, std::shared_ptr<Resources> scope);
  // Null for an empty expression.
  std::shared_ptr<EvalResults> evalArg(std::shared_ptr<Expression> const& arg, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalReturn(std::shared_ptr<Expression> const& statement,
                                          std::shared_ptr<Resources> scope);

  // Loops: unrolled when a compile-time value drives them, else register
  // loops with one loop placeholder each.
  std::shared_ptr<EvalResults> evalWhile(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalFor(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalDoWhile(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evalRepeat(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> scope);
  std::shared_ptr<EvalResults> evaluatePass(std::shared_ptr<Expression> const& body,
                                            std::shared_ptr<Resources> const& loopScope);
  // Where the reports stand before a pass of an unrolled loop. A pass that
  // reported errors, but no message that was not there before, repeats what
  // earlier passes reported, and so would every pass after it: the loop
  // stops there (the compilation fails either way).
  struct ReportMark {
    std::size_t messages = 0;
    std::uint64_t errors = 0;
  };
  ReportMark reportMark() const { return {messages.size(), errorsReported}; }
  // An unrolled loop has run `passes` passes: past the iteration limit, or
  // once the compilation has spent its unrolling time (counted from its
  // first unrolled pass), it reports error 123 and gives true.
  bool unrollingRefused(std::int64_t passes);
  bool onlyRepeatedErrorsSince(ReportMark const& mark) const {
    return errorsReported != mark.errors && messages.size() == mark.messages;
  }

  // Waveform arithmetic and the multiplication of a register by a natural
  // number. Operands of sub-type arg pass through unchanged.
  std::shared_ptr<EvalResults> combineWaveforms(std::string const& function, std::shared_ptr<EvalResults> const& left,
                                                std::shared_ptr<EvalResults> const& right);
  std::shared_ptr<EvalResults> constWaveform(int length, double level);
  // A constant waveform as long as the given wave.
  std::shared_ptr<EvalResults> constWaveformAlong(EvalResults const& wave, double level);
  std::shared_ptr<EvalResults> scaleWaveform(std::shared_ptr<EvalResults> const& factor,
                                             std::shared_ptr<EvalResults> const& wave);
  std::shared_ptr<EvalResults> scaleWaveform(int factor, std::shared_ptr<EvalResults> const& wave);
  std::shared_ptr<EvalResults> computeMult(std::shared_ptr<EvalResults> const& reg,
                                           std::shared_ptr<EvalResults> const& constant,
                                           std::shared_ptr<Resources> scope);

  // The prefetch stage: plans the waveform loads, lays the waveforms out and
  // replaces the placeholders of `list`, which it takes over.
  std::pair<AsmList, std::shared_ptr<WavetableIR>> runPrefetcher(std::shared_ptr<WavetableIR> table,
                                                                 AsmList list,
                                                                 std::shared_ptr<AsmCommands> commands,
                                                                 AsmList::Asm loadPlaceholder,
                                                                 DeviceConstants const& constants,
                                                                 AWGCompilerConfig const& compilerConfig);

  // Messages: a repeated text at the same line is kept once; a negative
  // line means the line being evaluated.
  void compilerMessage(CompilerMessage::CompilerMessageType type, int line, std::string const& text);
  void errorMessage(std::string const& text, int line);
  void warningMessage(std::string const& text, int line);
  void infoMessage(std::string const& text, int line);
  void parserMessage(int line, std::string const& text);
  std::vector<CompilerMessage> getCompileMessages() const { return messages; }
  // Four values per instruction: word address, instruction index, listing
  // line, source line.
  std::vector<int> getLineMap(int base) const;
  static std::vector<int> lineMapOf(AsmList const& list, int base);
  std::vector<int> getChannelInfo() const { return {usedChannels, fourChannelMode ? 1 : 0}; }
  bool usedDeviceSampleRate() const { return usesDeviceSampleRate; }
  std::vector<NodeMapItem> const& getNodeAccessList() const;
  std::unordered_map<NodeMapItem, std::set<AccessMode>> const& getNodeToModeMap() const;
  CustomFunctions const& getCustomFunctions() const { return *customFunctions; }
  bool hadSyntaxError() const { return parserContext.hadSyntaxError(); }

  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) { progressCallback = std::move(callback); }
  void setLineNr(int line);
  void reset();

 private:
  Program emptyResult() const;
  std::shared_ptr<WavetableIR> newTable() const;
  bool cancelRequested() const;
  std::shared_ptr<EvalResults> dispatch(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> const& scope);
  std::shared_ptr<EvalResults> step(std::shared_ptr<EvalResults> const& left, std::shared_ptr<EvalResults> const& right,
                                    std::shared_ptr<Resources> const& scope, int direction);
  void error(ErrorMessageT message, std::string const& argument = {}, int line = -1);
  // "can't assign a <given> to a <target> variable"
  void errorCannotAssign(std::string const& given, std::string const& target);
  void annotateSourceLines();
  // Reports catalogue message `message` with its arguments at the current line.
  template <typename... Args>
  void errorAt(ErrorMessageT message, Args const&... args);
  std::shared_ptr<EvalResults> callWaveformFunction(std::string const& function, std::vector<Value> const& args);
  std::shared_ptr<EvalResults> twoRegisters(EvalResults const& left, EvalResults const& right,
                                            AsmList::Asm (AsmCommands::*op)(AsmRegister, AsmRegister));
  AsmList jumpIf(std::shared_ptr<EvalResults> const& condition, std::string const& label, bool ifZero);
  std::shared_ptr<EvalResults> bitwise(std::shared_ptr<EvalResults> const& left,
                                       std::shared_ptr<EvalResults> const& right, std::shared_ptr<Resources> const& scope,
                                       bool isAnd);
  std::shared_ptr<EvalResults> unary(std::shared_ptr<Expression> const& node, std::shared_ptr<Resources> const& scope,
                                     ECommandType command);

  AWGCompilerConfig const& config;
  DeviceConstants const& deviceConstants;
  int lineNr = 0;
  bool errorFlag = false;
  // Every error reported, repeats included.
  std::uint64_t errorsReported = 0;
  bool inFunctionCall = false;
  bool inFunctionDefinition = false;
  std::uint64_t evalDepth = 0;
  // When the compilation's first unrolled pass ended; the unrolling time
  // counts from there.
  std::optional<std::chrono::steady_clock::time_point> unrollingStart;
  // A cancel request stopped the evaluation.
  bool evaluationCancelled = false;
  int usedChannels = 0;
  bool fourChannelMode = false;
  bool usesDeviceSampleRate = false;
  std::shared_ptr<Node> mainNode;
  std::vector<CompilerMessage> messages;
  // The line and name of the last unknown variable reported.
  std::pair<int, std::string> lastUnknownVariable;
  std::vector<std::string> returnLabels;
  std::vector<std::string> sourceLines;
  AsmList asmList;
  std::shared_ptr<WavetableFront> wavetableFront;
  std::shared_ptr<AsmCommands> asmCommands;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<CustomFunctions> customFunctions;
  std::weak_ptr<CancelCallback> cancelCallback;
  std::weak_ptr<ProgressCallback> progressCallback;
  WavlParserContext parserContext;
  std::shared_ptr<StaticResources> staticResources;
  std::shared_ptr<Resources> globalScope;
};

template <typename... Args>
void Compiler::errorAt(ErrorMessageT message, Args const&... args) {
  errorMessage(ErrorMessages::format(message, args...), -1);
}

}  // namespace tolva
