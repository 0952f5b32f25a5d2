/*
 * Drives one compilation from source text to instructions plus waveform table. compile parses the
 * text, evaluates the tree in a fresh global scope, frames the resulting instruction list,
 * optimises it, lets the prefetcher place waveform loads, and optimises again. Many steps record
 * an error and carry on so that one run can report several; compile tests errorFlag after
 * evaluation and again before handing out the program. The current line number is shared state
 * that gives messages and new instructions their source position. The instruction list stays in
 * the object afterwards, because the line map is computed from it.
 */
#include "wavl/compiler/compiler.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>

#include "base/errors/exception.h"
#include "base/utils/huge_pages.h"
#include "base/utils/never_destroyed.h"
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

std::string const& rule = neverDestroyed<std::string>(47, '-');

// Binary mode writes the text byte for byte, without newline translation, and an existing file is
// replaced.
void writeFile(std::string const& path, std::string const& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    BOOST_THROW_EXCEPTION(QXAWGCompilerException(ErrorMessages::format(ErrorMessageT::CannotWriteFile, path)));
  }
  out << text;
}

}  // namespace

// The helpers are built in dependency order: the custom functions take the generator and the
// commands created just before. The body writes this->wavetableFront because the parameter of the
// same name has been moved from and is null. The callbacks capture this, so the object must stay
// at its address while the helpers can call back. A line of -1 in them stands for the current
// line.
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

// Text containing a CR LF pair loses just the CR of such pairs, so "a\r\nb\rc" keeps its lone CR.
// Without any pair, each CR counts as a line end and "a\rb" becomes "a\nb". Both ways leave the
// number of lines ended by these marks unchanged.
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

// Reports syntax problems as messages and then throws a CompilerException with a general text. It
// also keeps the source split into lines, so that sourceLines[n - 1] is line n; since the lines
// are appended, this holds for a core that compiles one program.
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

// A negative cache size is raised to 0 first; converted directly to unsigned it would become a
// huge one.
std::shared_ptr<WavetableIR> Compiler::newTable() const {
  return std::make_shared<WavetableIR>(*wavetableFront, deviceConstants, config.wavetableBaseAddress,
                                       static_cast<std::uint64_t>(std::max(config.parseCacheSize, 0)),
                                       config.parseCacheDirectory, cancelCallback);
}

// No instructions, but a real table, so the receiver of a cancelled or empty compilation need not
// handle a null pointer.
Compiler::Program Compiler::emptyResult() const { return {{}, newTable()}; }

// Locking keeps the callback alive during the call; one that is unset or already destroyed counts
// as no request.
bool Compiler::cancelRequested() const {
  auto const callback = cancelCallback.lock();
  return callback && callback->cancel();
}

Compiler::Program Compiler::compile(std::string const& source) {
  reset();
  // The index is zero-based within the group: with a grouping of 2, indices 0 and 1 pass and 2 is
  // refused.
  if (config.groupDeviceIndex >= config.channelGrouping) {
    BOOST_THROW_EXCEPTION(CompilerException(
        ErrorMessages::format(ErrorMessageT::InvalidDeviceNumber, config.groupDeviceIndex, config.channelGrouping)));
  }
  // The id counter is static and thus shared by compilations; restarting it makes the ids of this
  // one independent of earlier programs.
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

  // The scope is built on the initialised static resources and handed to the custom functions
  // before evaluation, which would otherwise call functions without a scope of this program.
  staticResources = std::make_shared<StaticResources>([this](std::string const& text) { warningMessage(text, -1); });
  staticResources->init(config, deviceConstants);
  globalScope = std::make_shared<GlobalResources>(staticResources);
  customFunctions->setGlobalScope(globalScope);
  evalDepth = 0;
  evaluationCancelled = false;

  std::shared_ptr<EvalResults> result;
  // The handlers run from special to general: bad_numeric_cast is itself a std::exception and
  // would be lost in the handler below if the order changed. In each case the detail goes into the
  // messages at the current line, and the exception carries a general text.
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
    errorMessage(errMsg[ErrorMessageT::UnexpectedError], -1);
    BOOST_THROW_EXCEPTION(CompilerException("Error in sequence"));
  }
  // Evaluation can report errors without throwing, so a normal return does not yet mean success.
  if (errorFlag) BOOST_THROW_EXCEPTION(CompilerException("Compiler error while evaluating sequence"));
  // A cancelled evaluation leaves nothing to frame.
  if (evaluationCancelled) return emptyResult();
  if (!result) result = std::make_shared<EvalResults>();

  // The frame belongs to no source line; 0 marks its instructions as such for the annotation and
  // the line map.
  asmCommands->line = 0;
  AsmList frame;
  frame.append(asmCommands->asmLabel(Resources::newLabel("start")));
  // The placeholder becomes the second entry of the list, after the start label. Its node is the
  // root of the tree that the prefetcher plans on.
  AsmList::Asm load = asmCommands->asmLoadPlaceholder();
  auto root = Node::make(Node::NodeType::load, load.id, config.channelGrouping);
  // With a main function the tree starts at its node, otherwise at what the top-level statements
  // produced; either may leave next null.
  root->next = globalScope->hasMain() && mainNode ? mainNode : result->node;
  load.node = root;
  // Sets each reachable node's parent to the node it was reached from. An explicit stack is used,
  // so a long chain of next links does not deepen the call stack. The links must not form a cycle,
  // or the walk would not end.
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
  frame.append(load);
  // The program's entries stay where the evaluation left them: the frame
  // goes in front, into the room the list has spare where it has.
  asmList = std::move(result->asmList);
  asmList.entries().insert(asmList.begin(), std::make_move_iterator(frame.begin()),
                           std::make_move_iterator(frame.end()));
  asmList.append(asmCommands->wwvf());
  asmList.append(asmCommands->nop());
  asmList.append(asmCommands->end());

  AsmOptimize optimizer(
      static_cast<std::int32_t>(deviceConstants.registerCount), config.optimizationFlags,
      [this](std::string const& text, int line) { errorMessage(text, line); },
      [this](std::string const& text, int line) { infoMessage(text, line); }, cancelCallback);
  asmList = optimizer.optimizePreWaveform(std::move(asmList), false);
  if (config.asmListDumpPath) writeFile(*config.asmListDumpPath, asmList.serialize());
  // Replaces the list by its own serialised and reread form. The counters restart because the
  // reread objects are numbered anew, and load is fetched again since the old one still points
  // into the former node tree. Index 1 relies on the start label and the placeholder still leading
  // the list.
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
    // Recorded, not rethrown: the errorFlag test below ends the compilation after the debug
    // output.
    errorMessage(e.what(), e.line);
  }
  if (config.deviceType == AwgDeviceTypeAlvek || config.deviceType == AwgDeviceTypeDorvel) {
    // Inserted after both optimiser passes and the prefetcher, so the placeholder's position,
    // index 1, holds just up to here.
    asmList.insert(asmList.begin(), asmCommands->unsyncAlvek());
  }
  if (config.annotateSourceLines) annotateSourceLines();
  if (config.debugFlags & AWGCompilerConfig::debugInstructionList) {
    std::cout << "\nOutput file:\n" << rule << "\n";
    asmList.print(false, std::cout, true);
  }
  if (errorFlag) BOOST_THROW_EXCEPTION(CompilerException("Compiler error while assembling output file"));
  if (config.debugFlags & AWGCompilerConfig::debugScopes) globalScope->printAll();

  // The instructions move out; the list keeps each entry's command and line,
  // all that getLineMap reads of it later. The records of a long program are
  // megabytes of fresh memory: huge pages make them with few faults.
  std::vector<Assembler> program;
  // The full list size is an upper bound, so push_back does not reallocate and the advised memory
  // remains the one in use.
  program.reserve(asmList.size());
  detail::adviseHugePages(program.data(), program.capacity() * sizeof(Assembler));
  for (auto& entry : asmList) {
    // Entries without a command are dropped; lineMapOf skips the same ones, which keeps its
    // indices equal to positions in this vector.
    if (entry.assembler.command != Assembler::none) program.push_back(std::move(entry.assembler));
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

// Plans the waveform loads and puts them into the list. Table and planner take turns: the plays
// tell which waveforms are used, then the table gives these indices and sizes, and loads are
// placed once the waveforms are updated. Planner errors before the last step are recorded and the
// work goes on; a table error, or a failure to fill the placeholders, throws because no usable
// result is left.
std::pair<AsmList, std::shared_ptr<WavetableIR>> Compiler::runPrefetcher(
    std::shared_ptr<WavetableIR> table, AsmList list, std::shared_ptr<AsmCommands> commands,
    AsmList::Asm loadPlaceholder, DeviceConstants const& constants, AWGCompilerConfig const& compilerConfig) {
  if (compilerConfig.wavetableDumpPath) {
    writeFile(*compilerConfig.wavetableDumpPath, boost::json::serialize(table->toJson()));
  }
  if (compilerConfig.irRoundTrip) {
    // Has to come before the planner is built, which must work on the same table that is returned.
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
        // Waveforms that already have data are left out here. The claim covers all channels: a
        // length of 1000 with 2 channels claims 2000 samples.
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
  // Read at the end, when the planner has handled both the plays and the loads.
  usedChannels = static_cast<int>(planner.getUsedChannels());
  fourChannelMode = planner.getUsedFourChannelMode();
  return {std::move(placed), table};
}

// ---------------------------------------------------------------------------
// Messages and results

void Compiler::compilerMessage(CompilerMessage::CompilerMessageType type, int line, std::string const& text) {
  std::string message = text;
  // Stripped before the comparison, so texts that differ just in one final newline count as equal.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  // A message with the same line and text is kept once, even if its type differs: the first type
  // stays. This prevents code evaluated repeatedly, such as an unrolled loop, from filling the
  // report.
  for (auto const& held : messages) {
    if (held.line == line && held.message == message) return;
  }
  messages.push_back(CompilerMessage{type, line, std::move(message)});
}

// The flag and the counter change even when the message is a duplicate and is not stored again. A
// negative line is replaced by the current one, while 0 is kept as given.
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

// Takes the line as it comes, without the replacement of negative values, and marks the error in
// the parser context instead of errorFlag.
void Compiler::parserMessage(int line, std::string const& text) {
  compilerMessage(CompilerMessage::error, line, text);
  parserContext.setSyntaxError();
}

// Two limits apply: the passes of this loop and the time since the first call after reset, which
// the loops of a program share. Both bounds are inclusive: with a maximum of 1000, 1000 passes are
// allowed and 1001 refused. A true result has already recorded the error, so the caller just has
// to stop.
bool Compiler::unrollingRefused(std::int64_t passes) {
  auto const now = std::chrono::steady_clock::now();
  if (!unrollingStart) unrollingStart = now;
  if (passes <= config.maxLoopIterations && now - *unrollingStart <= config.maxUnrollTime) return false;
  error(ErrorMessageT::LoopTooLongToUnroll);
  return true;
}

void Compiler::error(ErrorMessageT message, std::string const& argument, int line) {
  auto const& text = errMsg[message];
  // A text without the %1% placeholder is used unchanged and the argument is ignored.
  errorMessage(text.find("%1%") == std::string::npos ? text : ErrorMessages::format(message, argument), line);
}

void Compiler::errorCannotAssign(std::string const& given, std::string const& target) {
  errorMessage(ErrorMessages::format(ErrorMessageT::CannotAssignType, given, target), -1);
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
  // Copied here and moved on the next line; swapping the two would leave this member empty. Tables
  // and optimiser receive the member's value when they are created, so the callback has to be set
  // before compile.
  cancelCallback = callback;
  waveformGenerator->cancelCallback = std::move(callback);
}

// The three holders must agree: messages, emitted instructions and the wavetable's warnings take
// their line from different places.
void Compiler::setLineNr(int line) {
  lineNr = line;
  asmCommands->line = line;
  wavetableFront->setLineNr(line);
}

// Runs before the first check in compile, so its messages belong to this run. Clearing the start
// time gives the new program the full unrolling time.
void Compiler::reset() {
  unrollingStart.reset();
  errorFlag = false;
  errorsReported = 0;
  messages.clear();
  lastUnknownVariable = {};
}

// ---------------------------------------------------------------------------
// Syntax tree print

void Compiler::printAST(std::shared_ptr<Expression> const& node, std::string const& prefix) const {
  std::cout << std::dec;
  if (!node) {
    std::cout << "NULL" << std::endl;
    return;
  }
  std::cout << str(node->type);
  if (node->type == eOPERATOR) std::cout << " (" << str(node->op) << ")";
  if (node->type == eCOMMAND) std::cout << " (" << str(node->command) << ")";
  // A node with children prints its line and its subtree and returns, so names and values below
  // are shown for leaves.
  if (!node->children.empty()) {
    std::cout << "  (line: " << node->line << ")" << std::endl;
    for (std::size_t i = 0; i < node->children.size(); ++i) {
      bool const lastChild = i + 1 == node->children.size();
      std::cout << prefix << (lastChild ? "`-" : "|-");
      // The prefix grows by a bar while siblings follow and by blanks under the last child, so a
      // vertical line ends where its branch does.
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
    case eCOMMAND:
    case eFUNCTION:
    case eFUNCTIONCALL:
    case eOPERATOR:
    case eARRAY:
    case eARGLIST:
    case eDECLLIST:
    case ePARAMLIST:
    case eSTMTLIST:
    case eLABEL:
      // Kinds that carry no value to show as a leaf.
      std::cout << "????";
      break;
  }
  std::cout << "  (line: " << node->line << ")" << std::endl;
}


}  // namespace tolva
