#include "wavl/compiler/compiler.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>

#include "base/errors/exception.h"
#include "wavl/backend/asm_commands.h"
#include "wavl/backend/asm_optimize.h"
#include "wavl/backend/node.h"
#include "wavl/backend/optimize_exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/parse_wavl.h"
#include "wavl/frontend/resources.h"
#include "wavl/prefetch/prefetch.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"
#include "wavl/waveforms/wavetable_ir.h"

namespace tolva {

namespace {

std::string const rule(47, '-');

// Appends the entries of a result that is not used afterwards.
void moveEntries(AsmList& to, AsmList& from) {
  auto& entries = to.entries();
  if (entries.empty()) {
    entries.swap(from.entries());
  } else {
    entries.insert(entries.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.entries().clear();
}

void writeFile(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT{148}, path)));
  }
  out << text;
}

}  // namespace

Compiler::Compiler(AWGCompilerConfig const& config, DeviceConstants const& deviceConstants,
                   std::shared_ptr<WavetableFront> wavetableFront)
    : config(config), deviceConstants(deviceConstants), wavetableFront(std::move(wavetableFront)) {
  auto warn = [this](std::string const& text) { warningMessage(text, -1); };
  asmCommands = std::make_shared<AsmCommands>(config, this->wavetableFront, warn);
  waveformGenerator = std::make_shared<WaveformGenerator>(this->wavetableFront, warn);
  customFunctions = std::make_shared<CustomFunctions>(config, deviceConstants, this->wavetableFront,
                                                      waveformGenerator, asmCommands, warn);
  this->wavetableFront->setWarningCallback([this](std::string const& text, int line) { warningMessage(text, line); });
  parserContext.setErrorCallback([this](int line, std::string const& text) { parserMessage(line, text); });
}

Compiler::~Compiler() = default;

std::string Compiler::unifyLineEndings(std::string const& text) const {
  if (text.find("\r\n") != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      out.push_back(text[i]);
    }
    return out;
  }
  if (text.find('\r') != std::string::npos) {
    std::string out = text;
    std::replace(out.begin(), out.end(), '\r', '\n');
    return out;
  }
  return text;
}

std::shared_ptr<Expression> Compiler::parse(std::string const& text) {
  static char const* const syntaxError = "Syntax error while parsing sequence";
  // The scanner would stop at a NUL and drop the rest of the program unseen.
  if (auto const nul = text.find('\0'); nul != std::string::npos) {
    parserMessage(static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n')) + 1,
                  "unexpected NUL character in the program text");
    BOOST_THROW_EXCEPTION(CompilerException(syntaxError));
  }
  std::shared_ptr<Expression> root;
  try {
    root = parseWavl(parserContext, text);
  } catch (QXAWGCompilerException const& e) {
    BOOST_THROW_EXCEPTION(CompilerException(e.what()));
  } catch (std::out_of_range const&) {
    // A binary constant with more digits than 64 bits hold.
    parserMessage(parserContext.currentLineNumber(), "binary constant exceeds 64 bits");
    BOOST_THROW_EXCEPTION(CompilerException(syntaxError));
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) sourceLines.push_back(line);
  return root;
}

std::shared_ptr<WavetableIR> Compiler::newTable() const {
  return std::make_shared<WavetableIR>(*wavetableFront, deviceConstants, config.wavetableBaseAddress,
                                       static_cast<std::uint64_t>(std::max(config.parseCacheSize, 0)),
                                       config.parseCacheDirectory, cancelCallback);
}

Compiler::Program Compiler::emptyResult() const { return {{}, newTable()}; }

bool Compiler::cancelRequested() const {
  auto const callback = cancelCallback.lock();
  return callback && callback->cancel();
}

Compiler::Program Compiler::compile(std::string const& source) {
  reset();
  if (config.groupDeviceIndex >= config.channelGrouping) {
    BOOST_THROW_EXCEPTION(CompilerException(
        ErrorMessages::format(ErrorMessageT{40}, config.groupDeviceIndex, config.channelGrouping)));
  }
  AsmList::Asm::resetUniqueID();
  if (auto progress = progressCallback.lock()) {
    progress->setProgress(0.0);
  } else {
    ProgressCallback().setProgress(0.0);
  }

  auto const tree = parse(unifyLineEndings(source));
  if (!tree || cancelRequested()) return emptyResult();
  if (config.debugFlags & AWGCompilerConfig::debugSyntaxTree) {
    std::cout << "Generated Abstract Syntax Tree:\n" << rule << "\n";
    printAST(tree, "");
  }

  staticResources = std::make_shared<StaticResources>([this](std::string const& text) { warningMessage(text, -1); });
  staticResources->init(config, deviceConstants);
  globalScope = std::make_shared<GlobalResources>(staticResources);
  customFunctions->setGlobalScope(globalScope);
  evalDepth = 0;
  evaluationCancelled = false;

  std::shared_ptr<EvalResults> result;
  try {
    result = evaluate(tree, globalScope);
  } catch (ResourcesException const& e) {
    errorMessage(e.what(), -1);
    BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error"));
  } catch (boost::numeric::bad_numeric_cast const& e) {
    errorMessage(e.what(), -1);
    BOOST_THROW_EXCEPTION(CompilerException("Numeric error in sequence"));
  } catch (std::exception const& e) {
    errorMessage(e.what(), -1);
    BOOST_THROW_EXCEPTION(CompilerException("Error in sequence"));
  } catch (...) {
    errorMessage(errMsg[ErrorMessageT{256}], -1);
    BOOST_THROW_EXCEPTION(CompilerException("Error in sequence"));
  }
  if (errorFlag) BOOST_THROW_EXCEPTION(CompilerException("Compiler error while evaluating sequence"));
  // A cancelled evaluation leaves nothing to frame.
  if (evaluationCancelled) return emptyResult();
  if (!result) result = std::make_shared<EvalResults>();

  asmCommands->line = 0;
  asmList = AsmList();
  asmList.append(asmCommands->asmLabel(Resources::newLabel("start")));
  AsmList::Asm load = asmCommands->asmLoadPlaceholder();
  auto root = std::make_shared<Node>(Node::NodeType::load, load.id, config.channelGrouping);
  root->next = globalScope->hasMain() && mainNode ? mainNode : result->node;
  load.node = root;
  std::vector<std::shared_ptr<Node>> stack{root};
  while (!stack.empty()) {
    auto node = stack.back();
    stack.pop_back();
    auto link = [&](std::shared_ptr<Node> const& child) {
      if (!child) return;
      child->parent = node;
      stack.push_back(child);
    };
    link(node->next);
    for (auto const& body : node->branches) link(body);
    link(node->loop);
  }
  asmList.append(load);
  moveEntries(asmList, result->asmList);
  asmList.append(asmCommands->wwvf());
  asmList.append(asmCommands->nop());
  asmList.append(asmCommands->end());

  AsmOptimize optimizer(
      static_cast<std::int32_t>(deviceConstants.registerCount), config.optimizationFlags,
      [this](std::string const& text, int line) { errorMessage(text, line); },
      [this](std::string const& text, int line) { infoMessage(text, line); }, cancelCallback);
  asmList = optimizer.optimizePreWaveform(std::move(asmList));
  if (config.asmListDumpPath) writeFile(*config.asmListDumpPath, asmList.serialize());
  if (config.irRoundTrip) {
    AsmList::Asm::resetUniqueID();
    Node::idCounter_ = 0;
    asmList = AsmList::deserialize(asmList.serialize());
    load = asmList[1];
  }

  auto [placed, table] = runPrefetcher(newTable(), std::move(asmList), asmCommands, load, deviceConstants, config);
  asmList = std::move(placed);
  try {
    asmList = optimizer.optimizePostWaveform(std::move(asmList));
  } catch (OptimizeException const& e) {
    errorMessage(e.what(), e.line);
  }
  if (config.deviceType == AwgDeviceTypeAlvek || config.deviceType == AwgDeviceTypeDorvel) {
    asmList.insert(asmList.begin(), asmCommands->unsyncAlvek());
  }
  if (config.annotateSourceLines) annotateSourceLines();
  if (config.debugFlags & AWGCompilerConfig::debugInstructionList) {
    std::cout << "\nOutput file:\n" << rule << "\n";
    asmList.print(false, std::cout, true);
  }
  if (errorFlag) BOOST_THROW_EXCEPTION(CompilerException("Compiler error while assembling output file"));
  if (config.debugFlags & AWGCompilerConfig::debugScopes) globalScope->printAll();

  std::vector<Assembler> program;
  program.reserve(asmList.size());
  for (auto const& entry : asmList) {
    if (entry.assembler.command != Assembler::none) program.push_back(entry.assembler);
  }
  usesDeviceSampleRate = staticResources->deviceSampleRateUsed;
  return {std::move(program), table};
}

void Compiler::annotateSourceLines() {
  int last = 0;
  for (auto& entry : asmList) {
    int const n = entry.line;
    auto const command = entry.assembler.command;
    if (n > 0 && n != last && static_cast<std::size_t>(n) <= sourceLines.size() &&
        !sourceLines[static_cast<std::size_t>(n - 1)].empty() && command != Assembler::none &&
        command != Assembler::nop && command != Assembler::label) {
      entry.assembler.commentText = std::to_string(n) + ": " + sourceLines[static_cast<std::size_t>(n - 1)];
      last = n;
    } else if (n == 0) {
      last = 0;
    }
  }
}

std::pair<AsmList, std::shared_ptr<WavetableIR>> Compiler::runPrefetcher(
    std::shared_ptr<WavetableIR> table, AsmList list, std::shared_ptr<AsmCommands> commands,
    AsmList::Asm loadPlaceholder, DeviceConstants const& constants, AWGCompilerConfig const& compilerConfig) {
  if (compilerConfig.wavetableDumpPath) {
    writeFile(*compilerConfig.wavetableDumpPath, boost::json::serialize(table->toJson()));
  }
  if (compilerConfig.irRoundTrip) {
    table = WavetableIR::fromJson(table->toJson(), constants, compilerConfig.wavetableBaseAddress, nullptr,
                                  cancelCallback);
  }
  Prefetch planner(compilerConfig, constants, std::move(commands), loadPlaceholder.node, table,
                   [this](std::string const& text) { warningMessage(text, -1); }, cancelCallback);
  try {
    planner.preparePlays();
  } catch (QXAWGCompilerException const& e) {
    errorMessage(e.what(), -1);
  }
  try {
    table->setUsedWaveforms(planner.getUsedWavesForDevice(compilerConfig.groupDeviceIndex));
    table->assignWaveIndexImplicit();
    table->alignWaveformSizes();
    if (compilerConfig.fifoPlay) {
      table->assignWaveformAllocationSizes();
      planner.determineFixedWaves();
    }
    table->updateWaveforms(compilerConfig.fifoPlay && compilerConfig.fixedCacheOffset,
                           constants.mappedWaveformMemory);
    if (!constants.mappedWaveformMemory) {
      // The image holds every sample of such a memory: reserve-only
      // waveforms are written as zeros, which count like computed samples.
      table->forEachUsedWaveform([&](std::shared_ptr<WaveformIR> const& w) {
        if (w->load && w->signal.reserveOnly && w->signal.data.empty()) {
          wavetableFront->claimSamples(w->signal.length * w->signal.channels, w->name);
        }
      }, WaveOrder::list);
    }
  } catch (WavetableException const& e) {
    errorMessage(e.what(), -1);
    BOOST_THROW_EXCEPTION(CompilerException("Error updating waveforms"));
  }
  try {
    planner.placeLoads();
  } catch (QXAWGCompilerException const& e) {
    errorMessage(e.what(), -1);
  }
  if (compilerConfig.debugFlags & AWGCompilerConfig::debugPrefetchTree) {
    std::cout << "Generated Tree:\n" << rule << "\n";
    planner.print(nullptr, 0);
  }
  AsmList placed;
  try {
    placed = planner.fillInPlaceholders(std::move(list));
  } catch (QXAWGCompilerException const& e) {
    BOOST_THROW_EXCEPTION(CompilerException(e.what()));
  }
  usedChannels = static_cast<int>(planner.getUsedChannels());
  fourChannelMode = planner.getUsedFourChannelMode();
  return {std::move(placed), table};
}

// ---------------------------------------------------------------------------
// Messages and results

void Compiler::compilerMessage(CompilerMessage::CompilerMessageType type, int line, std::string const& text) {
  std::string message = text;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  for (auto const& held : messages) {
    if (held.line == line && held.message == message) return;
  }
  messages.push_back(CompilerMessage{type, line, std::move(message)});
}

void Compiler::errorMessage(std::string const& text, int line) {
  compilerMessage(CompilerMessage::error, line < 0 ? lineNr : line, text);
  errorFlag = true;
  ++errorsReported;
}

void Compiler::warningMessage(std::string const& text, int line) {
  compilerMessage(CompilerMessage::warning, line < 0 ? lineNr : line, text);
}

void Compiler::infoMessage(std::string const& text, int line) {
  compilerMessage(CompilerMessage::info, line < 0 ? lineNr : line, text);
}

void Compiler::parserMessage(int line, std::string const& text) {
  compilerMessage(CompilerMessage::error, line, text);
  parserContext.setSyntaxError();
}

void Compiler::error(int number, std::string const& argument, int line) {
  auto const& text = ErrorMessages::messages.at(ErrorMessageT{number});
  errorMessage(text.find("%1%") == std::string::npos ? text : ErrorMessages::format(ErrorMessageT{number}, argument),
               line);
}

void Compiler::error139(std::string const& given, std::string const& target) {
  errorMessage(ErrorMessages::format(ErrorMessageT{139}, given, target), -1);
}

std::vector<int> Compiler::getLineMap(int base) const { return lineMapOf(asmList, base); }

std::vector<int> Compiler::lineMapOf(AsmList const& list, int base) {
  std::vector<int> map;
  int index = 0;
  int listingLine = 1;
  for (auto const& entry : list) {
    if (entry.assembler.command == Assembler::none) continue;
    if (entry.assembler.command == Assembler::label) {
      ++listingLine;
      continue;
    }
    map.insert(map.end(), {base + index, index, listingLine, entry.line});
    ++index;
    ++listingLine;
  }
  return map;
}

std::vector<NodeMapItem> const& Compiler::getNodeAccessList() const { return customFunctions->getNodeAccessList(); }

std::unordered_map<NodeMapItem, std::set<AccessMode>> const& Compiler::getNodeToModeMap() const {
  return customFunctions->getNodeToModeMap();
}

void Compiler::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  cancelCallback = callback;
  waveformGenerator->cancelCallback = std::move(callback);
}

void Compiler::setLineNr(int line) {
  lineNr = line;
  asmCommands->line = line;
  wavetableFront->setLineNr(line);
}

void Compiler::reset() {
  errorFlag = false;
  errorsReported = 0;
  messages.clear();
  lastUnknownVariable = {};
}

// ---------------------------------------------------------------------------
// Evaluation

std::shared_ptr<EvalResults> Compiler::evaluate(std::shared_ptr<Expression> const& node,
                                                std::shared_ptr<Resources> scope) {
  if (!node) return nullptr;
  if (++evalDepth >= maxEvalDepth) {
    BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: Recursion depth limit (" +
                                            std::to_string(maxEvalDepth) +
                                            ") exceeded during program evaluation"));
  }
  if (evaluationCancelled || cancelRequested()) {
    evaluationCancelled = true;
    --evalDepth;
    return nullptr;
  }
  setLineNr(node->line);
  auto result = dispatch(node, scope);
  --evalDepth;
  return result;
}

std::shared_ptr<EvalResults> Compiler::dispatch(std::shared_ptr<Expression> const& node,
                                                std::shared_ptr<Resources> const& scope) {
  switch (node->type) {
    case eVARIABLE:
      return evalVariable(node, scope);
    case eOPERATOR:
      return evalOperation(node, scope);
    case eARRAY:
      return evalArray(node, scope);
    case eDECLLIST:
      return evalDeclList(node, scope);
    case eSTMTLIST:
      return evalStmtList(node, scope);
    case eVALUE:
      return evalValue(node);
    case eLABEL: {
      auto result = std::make_shared<EvalResults>();
      if (!node->children.empty() && node->children.front()) {
        result->addAssembler(asmCommands->asmLabel(node->children.front()->name));
      }
      return result;
    }
    case eVARIABLETYPE:
      return nullptr;
    case eCOMMAND:
      return evalCommand(node, scope);
    case eFUNCTION:
      return evalFunction(node, scope);
    case eFUNCTIONCALL:
      return evalFunctionCall(node, scope);
    case eARGLIST:
      return evalArgList(node, scope);
    default:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " + str(node->type) +
                                              " should never need to be evaluated."));
  }
}

std::shared_ptr<EvalResults> Compiler::evalStmt(std::shared_ptr<Expression> const& node,
                                                std::shared_ptr<Resources> scope) {
  if (!node) return nullptr;
  setLineNr(node->line);
  switch (node->type) {
    case eVARIABLE:
      return evalVariable(node, scope);
    case eOPERATOR:
      return evalOperation(node, scope);
    case eDECLLIST:
      return evalDeclList(node, scope);
    case eSTMTLIST:
      return evalStmtList(node, scope);
    case eCOMMAND:
    case eFUNCTION:
    case eFUNCTIONCALL:
      return dispatch(node, scope);
    default:
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: type " + str(node->type) +
                                              " should never appear in a statement list."));
  }
}

std::shared_ptr<EvalResults> Compiler::evalStmtList(std::shared_ptr<Expression> const& node,
                                                    std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  std::shared_ptr<Node> last;
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    auto const& child = node->children[i];
    auto r = evalStmt(child, scope);
    if (!r) {
      if (!evaluationCancelled) warningMessage(ErrorMessages::format(ErrorMessageT{18}, "statement"), -1);
      return result;
    }
    moveEntries(result->asmList, r->asmList);
    result->values.insert(result->values.end(), r->values.begin(), r->values.end());
    if (r->returned) {
      if (child && child->command == eRETURN && i + 1 < node->children.size()) {
        int const line = node->children[i + 1] ? node->children[i + 1]->line : -1;
        warningMessage(errMsg[ErrorMessageT{34}], line < 0 ? -1 : line);
      }
      scope->setReturnValue(r->values.empty() ? Value() : r->values.back().value);
      result->returned = true;
      return result;
    }
    if (i > 0) result->text += ", ";
    result->text += r->text;
    if (r->node) {
      if (!result->node) {
        result->node = r->node;
      } else {
        // The chain's end is kept, so that long lists link in linear time.
        if (!last) last = Node::last(result->node);
        last = Node::last(last);
        last->next = r->node;
      }
      last = Node::last(r->node);
    }
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalDeclList(std::shared_ptr<Expression> const& node,
                                                    std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    auto const& child = node->children[i];
    std::shared_ptr<EvalResults> r;
    if (child && child->type == eVARIABLE) {
      r = evalVariable(child, scope);
    } else if (child && child->type == eOPERATOR) {
      r = evalOperation(child, scope);
    }
    if (!r) {
      warningMessage(ErrorMessages::format(ErrorMessageT{18}, "declaration"), -1);
      return result;
    }
    moveEntries(result->asmList, r->asmList);
    result->values.insert(result->values.end(), r->values.begin(), r->values.end());
    if (r->returned) result->returned = true;
    if (i > 0) result->text += ", ";
    result->text += r->text;
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalValue(std::shared_ptr<Expression> const& node) {
  auto result = std::make_shared<EvalResults>();
  if (node->varType == VarType::string) {
    std::string text = node->name;
    if (!text.empty() && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
      text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
    }
    result->setValue(VarType::string, Value(text));
    result->text = text;
    return result;
  }
  result->setValue(node->value);
  std::ostringstream text;
  text.precision(5);
  text << node->value;
  result->text = text.str();
  return result;
}

namespace {

VarType kindOf(EvalResults const& r) { return r.values.size() == 1 ? r.values.front().varType : VarType::notype; }

bool single(EvalResults const& r) { return r.values.size() == 1; }

bool constLike(VarType type) { return type == VarType::const_ || type == VarType::cvar; }

}  // namespace

std::shared_ptr<EvalResults> Compiler::evalVariable(std::shared_ptr<Expression> const& node,
                                                    std::shared_ptr<Resources> scope) {
  auto const& name = node->name;
  auto result = std::make_shared<EvalResults>();
  try {
    switch (node->varType) {
      case VarType::notype: {
        // An unknown name is reported without an exception: an unrolled
        // loop may name it on every pass.
        auto const* variable = scope->getVariable(name);
        if (variable == nullptr) {
          // The report is kept once per line and text, so the text is only
          // built when the line or the name differ from the last one.
          int const line = node->line < 0 ? lineNr : node->line;
          if (!errorFlag || line != lastUnknownVariable.first || name != lastUnknownVariable.second) {
            errorMessage(ErrorMessages::format(UNKNOWN_VARIABLE, name), node->line);
            lastUnknownVariable = {line, name};
          } else {
            ++errorsReported;
          }
          break;
        }
        switch (variable->type) {
          case VarType::var:
            if (node->direction != eIN && !scope->trialRun) scope->checkVar(name);
            result->setValue(VarType::var, AsmRegister(scope->getRegister(name)));
            break;
          case VarType::string:
            result->setValue(scope->readString(name, node->direction));
            break;
          case VarType::const_:
            result->setValue(scope->readConst(name, node->direction));
            break;
          case VarType::wave:
            result->setValue(scope->readWave(name, node->direction));
            break;
          case VarType::cvar:
            result->setValue(scope->readCvar(name, node->direction));
            break;
          default:
            break;
        }
        break;
      }
      case VarType::var:
        scope->addVar(name, VarSubType::none);
        result->setValue(VarType::var, AsmRegister(scope->getRegister(name)));
        break;
      case VarType::string:
        scope->addString(name, VarSubType::none);
        result->setValue(VarType::string);
        break;
      case VarType::const_:
        scope->addConst(name, VarSubType::none);
        result->setValue(VarType::const_);
        break;
      case VarType::wave: {
        auto wave = wavetableFront->newEmptyWaveform(name);
        scope->addWave(name, wave->name);
        result->setValue(VarType::wave, Value(wave->name));
        break;
      }
      case VarType::cvar:
        scope->addCvar(name, VarSubType::none);
        result->setValue(VarType::cvar);
        break;
      default:
        error(223, name, node->line);
        break;
    }
  } catch (ResourcesException const& e) {
    errorMessage(e.what(), node->line);
  }
  result->text = name;
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalOperation(std::shared_ptr<Expression> const& node,
                                                     std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  if (!node) {
    error(44);
    return result;
  }
  if (node->type != eOPERATOR) {
    error(147, {}, node->line);
    return result;
  }
  auto child = [&](std::size_t i) { return i < node->children.size() ? node->children[i] : nullptr; };
  if (node->varType != VarType::notype && node->op == EOperator::assign && child(0)) {
    child(0)->varType = node->varType;
  }
  auto left = child(0) ? evaluate(child(0), scope) : nullptr;
  if (!left) left = std::make_shared<EvalResults>();
  auto right = child(1) ? evaluate(child(1), scope) : nullptr;
  if (!right) right = std::make_shared<EvalResults>();
  try {
    result->setValue(combine(kindOf(*left), kindOf(*right)));
  } catch (VarTypeException const& e) {
    errorMessage(e.what(), node->line);
    return std::make_shared<EvalResults>();
  }
  auto compose = [&](std::shared_ptr<EvalResults> r, std::string const& text) {
    r->text = text;
    return r;
  };
  auto const binary = [&](std::shared_ptr<EvalResults> r, char const* symbol) {
    return compose(std::move(r), left->text + " " + symbol + " " + right->text);
  };
  switch (node->op) {
    case EOperator::plus:
      return binary(evalPlus(left, right, scope), "+");
    case EOperator::minus:
      return binary(evalMinus(left, right, scope), "-");
    case EOperator::multiply:
      return binary(evalMult(left, right, scope), "*");
    case EOperator::divide:
      return binary(evalDiv(left, right), "/");
    case EOperator::modulo:
      return binary(evalMod(left, right), "%");
    case EOperator::rightShift:
      return binary(evalShift(left, right, scope, true), ">>");
    case EOperator::leftShift:
      return binary(evalShift(left, right, scope, false), "<<");
    case EOperator::greater:
      return binary(evalGreater(left, right, scope), ">");
    case EOperator::less:
      return binary(evalLower(left, right, scope), "<");
    case EOperator::lessEqual:
      return binary(invertBool(evalGreater(left, right, scope), scope), "<=");
    case EOperator::greaterEqual:
      return binary(invertBool(evalLower(left, right, scope), scope), ">=");
    case EOperator::equal:
      return binary(evalEqual(left, right, scope), "==");
    case EOperator::notEqual:
      return binary(invertBool(evalEqual(left, right, scope), scope), "!=");
    case EOperator::bitAnd:
      return binary(evalAnd(left, right, scope), "&");
    case EOperator::bitOr:
      return binary(evalOr(left, right, scope), "|");
    case EOperator::logicalAnd:
      return binary(evalLogAnd(left, right, scope), "&&");
    case EOperator::logicalOr:
      return binary(evalLogOr(left, right, scope), "||");
    case EOperator::increment:
      return compose(evalInc(left, right, scope), left->text + right->text + "++");
    case EOperator::decrement:
      return compose(evalDec(left, right, scope), left->text + right->text + "--");
    case EOperator::assign:
      return compose(evalAssign(left, right, node, scope), left->text + " = " + right->text);
    case EOperator::bitXor:
      error(241);
      return result;
    case EOperator::none:
      error(125, {}, node->line);
      return result;
    default:
      if (static_cast<std::int32_t>(node->op) > static_cast<std::int32_t>(EOperator::none)) return result;
      BOOST_THROW_EXCEPTION(CompilerException("Internal compiler error: operator " + str(node->op) +
                                              " cannot be compiled yet."));
  }
}

std::shared_ptr<EvalResults> Compiler::evalArray(std::shared_ptr<Expression> const& node,
                                                 std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  if (node->children.size() != 2) return result;
  auto array = evaluate(node->children[0], scope);
  auto index = evaluate(node->children[1], scope);
  if (!array || kindOf(*array) != VarType::wave) {
    error(13);
    return result;
  }
  if (!index || !single(*index) || !constLike(kindOf(*index))) {
    error(14);
    return result;
  }
  std::string const name = array->values.front().value.toString();
  auto wave = wavetableFront->getWaveformByName(name);
  if (!wave) {
    error(232, name);
    return result;
  }
  int const i = index->values.front().value.toInt();
  auto& signal = wave->signal;
  std::uint64_t const count = static_cast<std::uint64_t>(signal.channels) * signal.length;
  if (i < 0 || static_cast<std::uint64_t>(i) >= count) {
    error(15);
    return result;
  }
  if (signal.data.size() < count) {
    // A reserve-only waveform gets its samples once one is read.
    try {
      wavetableFront->claimSamples(count - signal.data.size(), name);
    } catch (WavetableException const& e) {
      errorMessage(e.what(), -1);
      return result;
    }
    signal.data.resize(count, 0.0);
    signal.marker.resize(count, 0);
  }
  auto element = std::make_shared<EvalResults>();
  element->setValue(VarType::wave, VarSubType::vect, Value(i));
  element->waveform = wave;
  result->arrayElement = element;
  result->setValue(VarType::cvar, Value(signal.data[static_cast<std::size_t>(i)]));
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalAssign(std::shared_ptr<EvalResults> const& left,
                                                  std::shared_ptr<EvalResults> const& right,
                                                  std::shared_ptr<Expression> const& node,
                                                  std::shared_ptr<Resources> scope) {
  auto result = std::make_shared<EvalResults>();
  auto const& target = left->arrayElement ? *left->arrayElement : *left;
  if (!single(target)) return result;
  auto const& t = target.values.front();
  std::string name;
  if (!node->children.empty() && node->children[0]) {
    auto const& first = node->children[0];
    name = first->type == eARRAY && !first->children.empty() && first->children[0] ? first->children[0]->name
                                                                                  : first->name;
  }
  bool const rightSingle = single(*right);
  VarType const k = rightSingle ? right->values.front().varType : VarType::notype;
  VarSubType const s = rightSingle ? right->values.front().subType : VarSubType::none;
  Value const v = rightSingle ? right->values.front().value : Value();
  try {
    if (t.varType == VarType::var && rightSingle && constLike(k)) {
      scope->updateVar(name);
      result->asmList.append(asmCommands->addi(t.reg, AsmRegister(0), Immediate(asmCommands->toInt32(v))));
      auto entry = asmCommands->asmSetVarPlaceholder(t.reg);
      result->addAssembler(entry);
      result->node = entry.node;
    } else if (t.varType == VarType::var && rightSingle && k == VarType::var) {
      scope->updateVar(name);
      result->asmList.append(right->asmList);
      result->asmList.append(asmCommands->addi(t.reg, right->values.front().reg, Immediate(0)));
      auto entry = asmCommands->asmSetVarPlaceholder(t.reg);
      result->addAssembler(entry);
      result->node = entry.node;
    } else if (t.varType == VarType::const_ && rightSingle && constLike(k)) {
      scope->updateConst(name, v.toDouble(), s, false);
      result->setValue(VarType::const_, s, v);
    } else if (t.varType == VarType::cvar && rightSingle && constLike(k)) {
      scope->updateCvar(name, v.toDouble(), s);
      result->setValue(VarType::cvar, s, v);
    } else if (t.varType == VarType::string && rightSingle && k == VarType::string) {
      scope->updateString(name, v.toString(), s);
      result->setValue(VarType::string, s, v);
    } else if (t.varType == VarType::wave && rightSingle && k == VarType::wave) {
      if (t.subType == VarSubType::vect) {
        error139("wave", "const");
      } else if (s == VarSubType::vect) {
        error139("const", "wave");
      } else {
        scope->updateWave(name, v.toString(), s);
        result->setValue(VarType::wave, s, v);
      }
    } else if (t.varType == VarType::wave && rightSingle && k == VarType::string) {
      if (t.subType == VarSubType::vect) {
        error139("string", "const");
      } else if (s == VarSubType::arg) {
        auto wave = wavetableFront->newEmptyWaveform(name);
        scope->updateWave(name, wave->name, VarSubType::none);
        result->setValue(VarType::wave, VarSubType::arg, Value(wave->name));
      } else if (wavetableFront->waveformExists(v.toString())) {
        scope->updateWave(name, v.toString(), s);
        result->setValue(VarType::wave, s, v);
      } else {
        error(232, v.toString());
      }
    } else if (t.varType == VarType::wave && rightSingle && constLike(k)) {
      if (t.subType != VarSubType::vect) {
        error139(str(k), "wave");
      } else {
        auto wave = target.waveform;
        if (wave && wave->useCount >= 2) {
          // Other users of the generated waveform keep it unchanged.
          auto copy = wavetableFront->copyWaveform(wave);
          wave->useCount -= 1;
          scope->updateWave(name, copy->name, s);
          wave = copy;
        }
        if (wave) {
          auto const i = static_cast<std::size_t>(t.value.toInt());
          if (i < wave->signal.data.size()) {
            wave->signal.data[i] = v.toDouble();
            if (i < wave->signal.marker.size()) wave->signal.marker[i] = 0;
            wave->modified = true;
          }
        }
      }
    } else if (t.varType != VarType::notype && rightSingle && k != VarType::notype) {
      error139(str(k), str(t.varType));
    }
  } catch (ResourcesException const& e) {
    errorMessage(e.what(), -1);
    result->setValue(EvalResultValue{k, s, right->values.empty() ? Value() : right->values.back().value,
                                     AsmRegister(-1)});
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::step(std::shared_ptr<EvalResults> const& left,
                                            std::shared_ptr<EvalResults> const& right,
                                            std::shared_ptr<Resources> const& scope, int direction) {
  auto result = std::make_shared<EvalResults>();
  int const message = direction > 0 ? 111 : 112;
  auto refuse = [&](EvalResults const& operand) {
    errorMessage(ErrorMessages::format(ErrorMessageT{message}, str(kindOf(operand)), operand.text), -1);
  };
  if (single(*left) && kindOf(*left) == VarType::var) {
    result->asmList = left->asmList;
    AsmRegister const rn(Resources::getRegisterNumber());
    AsmRegister const rv = left->values.front().reg;
    result->setValue(VarType::var, rn);
    result->asmList.append(asmCommands->addi(rn, rv, Immediate(0)));
    result->asmList.append(asmCommands->addi(rv, rv, Immediate(direction)));
  } else if (single(*right) && kindOf(*right) == VarType::var) {
    result->asmList = right->asmList;
    AsmRegister const rv = right->values.front().reg;
    result->setValue(VarType::var, rv);
    result->asmList.append(asmCommands->addi(rv, rv, Immediate(direction)));
  } else if (single(*left) && kindOf(*left) == VarType::cvar) {
    double const v = left->values.front().value.toDouble();
    result->setValue(VarType::cvar, Value(v));
    try {
      scope->updateCvar(left->text, v + direction, VarSubType::none);
    } catch (ResourcesException const&) {
      refuse(*left);
    }
  } else if (single(*right) && kindOf(*right) == VarType::cvar) {
    double const v = right->values.front().value.toDouble();
    try {
      scope->updateCvar(right->text, v + direction, VarSubType::none);
    } catch (ResourcesException const&) {
      refuse(*right);
    }
    result->setValue(VarType::cvar, Value(v + direction));
  } else if (single(*left) && kindOf(*left) != VarType::notype) {
    refuse(*left);
  } else if (single(*right) && kindOf(*right) != VarType::notype) {
    refuse(*right);
  }
  return result;
}

std::shared_ptr<EvalResults> Compiler::evalInc(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right,
                                               std::shared_ptr<Resources> scope) {
  return step(left, right, scope, 1);
}

std::shared_ptr<EvalResults> Compiler::evalDec(std::shared_ptr<EvalResults> const& left,
                                               std::shared_ptr<EvalResults> const& right,
                                               std::shared_ptr<Resources> scope) {
  return step(left, right, scope, -1);
}

void Compiler::printAST(std::shared_ptr<Expression> const& node, std::string const& prefix) const {
  std::cout << std::dec;
  if (!node) {
    std::cout << "NULL" << std::endl;
    return;
  }
  std::cout << str(node->type);
  if (node->type == eOPERATOR) std::cout << " (" << str(node->op) << ")";
  if (node->type == eCOMMAND) std::cout << " (" << str(node->command) << ")";
  if (!node->children.empty()) {
    std::cout << "  (line: " << node->line << ")" << std::endl;
    for (std::size_t i = 0; i < node->children.size(); ++i) {
      bool const lastChild = i + 1 == node->children.size();
      std::cout << prefix << (lastChild ? "`-" : "|-");
      printAST(node->children[i], prefix + (lastChild ? "  " : "| "));
    }
    return;
  }
  switch (node->type) {
    case eVARIABLE:
      std::cout << " = " << node->name;
      if (node->varType != VarType::notype) std::cout << " (" << str(node->varType) << ")";
      std::cout << (node->direction == eOUT ? " [OUT]" : node->direction == eIN ? " [IN]" : " [INOUT]");
      break;
    case eVARIABLETYPE:
      std::cout << " = " << str(node->varType);
      break;
    case eVALUE:
      if (node->varType == VarType::string) {
        std::cout << " = " << node->name << " (STRING)";
      } else {
        std::cout << " = " << node->value << " (VALUE)";
      }
      break;
    default:
      std::cout << "????";
      break;
  }
  std::cout << "  (line: " << node->line << ")" << std::endl;
}

}  // namespace tolva
