/*
 * Reads a text corpus of command records with their expected output, and builds a live command
 * object from a record's line. readCommandCorpus cuts the file into cases, records and expected
 * text; buildRecord then splits one record's line into arguments, looks its kind up in a table of
 * builders and lets the builder take the arguments in order. Text arguments reach the commands as
 * views into strings stored in the BuiltRecord, so that object has to outlive any use of its
 * parts. The two halves have separate escapes: angle-bracket placeholders in expected lines,
 * backslashes inside quoted arguments. Malformed input throws.
 */
#include "cmdlog/corpus.h"

#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "cmdlog/api_commands_info.h"
#include "cmdlog/module_commands_info.h"

namespace tolva::testing {
namespace {

// Takes both letter cases, so 'b' and 'B' give 11, and throws on anything else rather than
// yielding a wrong byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("bad hex digit ") + c);
}

// Replaces <TAB>, <CR>, <NUL> and <xNN> in an expected line.
std::string expandPlaceholders(std::string const& line) {
  // What matches no placeholder is copied one character at a time, so a lone '<' stays as it is.
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line.compare(i, 5, "<TAB>") == 0) {
      out += '\t';
      i += 5;
    } else if (line.compare(i, 4, "<CR>") == 0) {
      out += '\r';
      i += 4;
    } else if (line.compare(i, 5, "<NUL>") == 0) {
      out += '\0';
      // The size test comes before line[i + 4] is read. "<x1b>" gives 1 * 16 + 11 = 27, while "<x"
      // without a '>' in fifth place is plain text.
      i += 5;
    } else if (line.compare(i, 2, "<x") == 0 && i + 4 < line.size() && line[i + 4] == '>') {
      out += static_cast<char>(hexValue(line[i + 2]) * 16 + hexValue(line[i + 3]));
      i += 5;
    } else {
      out += line[i++];
    }
  }
  return out;
}

// Splits on runs of spaces, so an empty argument has to be written as "". A quote opens a quoted
// argument only as its first character; the line a "b c" "" gives three arguments: a, b c and an
// empty one.
std::vector<std::string> splitArguments(std::string const& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ') arg += line[i++];
      args.push_back(arg);
      continue;
    }
    ++i;
    while (true) {
      if (i >= line.size()) throw std::invalid_argument("unterminated quoted argument in: " + line);
      char c = line[i++];
      if (c == '"') break;
      if (c != '\\') {
        arg += c;
        continue;
      }
      // The line may end right after a backslash, so the index is checked again before the escape
      // letter is read.
      if (i >= line.size()) throw std::invalid_argument("dangling backslash in: " + line);
      char e = line[i++];
      switch (e) {
        case 'n': arg += '\n'; break;
        case 'r': arg += '\r'; break;
        case 't': arg += '\t'; break;
        case '0': arg += '\0'; break;
        case '\\': arg += '\\'; break;
        case '"': arg += '"'; break;
        // Exactly two digits belong to the escape: \x1f gives 1 * 16 + 15 = 31, and a digit after
        // them is ordinary text.
        case 'x':
          if (i + 2 > line.size()) throw std::invalid_argument("short \\x escape in: " + line);
          arg += static_cast<char>(hexValue(line[i]) * 16 + hexValue(line[i + 1]));
          i += 2;
          break;
        default: throw std::invalid_argument("unknown escape in: " + line);
      }
    }
    args.push_back(arg);
  }
  return args;
}

// Reads the arguments of one record, front to back, keeping the texts alive.
class ArgumentReader {
 public:
  // The reader keeps a reference to the caller's deque, which must outlive both the reader and the
  // views that text() hands out.
  ArgumentReader(std::vector<std::string> args, std::size_t first, std::deque<std::string>& texts)
      : args_(std::move(args)), next_(first), texts_(texts) {}

  // A deque leaves its elements in place when it grows at the end, so earlier views stay valid. A
  // vector would move its strings and leave views of short ones dangling.
  std::string_view text() { return texts_.emplace_back(take()); }
  double number() { return std::stod(take()); }
  std::int64_t integer() { return std::stoll(take()); }
  // The text is read in base 10, so flags must stand in the corpus as decimal numbers.
  std::uint32_t flags() { return static_cast<std::uint32_t>(std::stoul(take())); }
  CommandComplex complex() {
    double re = number();
    return {re, number()};
  }
  VectorParams vector() {
    auto type = static_cast<std::uint32_t>(std::stoul(take()));
    return {type, std::stoull(take())};
  }
  std::string kind() { return take(); }
  bool done() const { return next_ == args_.size(); }

 private:
  // The other readers all go through here, so a record with missing arguments throws instead of
  // reading past the end.
  std::string take() {
    if (next_ >= args_.size()) throw std::invalid_argument("too few arguments");
    return args_[next_++];
  }
  std::vector<std::string> args_;
  std::size_t next_;
  std::deque<std::string>& texts_;
};

using Builder = std::function<std::unique_ptr<ApiCommandInfo>(ArgumentReader&)>;

// Takes no argument, so whatever follows such a kind in the line makes buildRecord refuse it.
template <class T>
Builder none() {
  return [](ArgumentReader&) { return std::make_unique<T>(); };
}
template <class T>
Builder path() {
  return [](ArgumentReader& a) { return std::make_unique<T>(a.text()); };
}
template <class T>
Builder pathDouble() {
  return [](ArgumentReader& a) {
    // The path is taken in a statement of its own because C++ does not fix the order in which a
    // call's arguments are evaluated; with both reads inside the call, the number could be taken
    // first. The builders below do the same.
    auto p = a.text();
    return std::make_unique<T>(p, a.number());
  };
}
template <class T>
Builder pathInt() {
  return [](ArgumentReader& a) {
    auto p = a.text();
    return std::make_unique<T>(p, a.integer());
  };
}
template <class T>
Builder pathText() {
  return [](ArgumentReader& a) {
    auto p = a.text();
    return std::make_unique<T>(p, a.text());
  };
}
// Uses up three arguments: the path, then the real and the imaginary part.
template <class T>
Builder pathComplex() {
  return [](ArgumentReader& a) {
    auto p = a.text();
    return std::make_unique<T>(p, a.complex());
  };
}
// Also three arguments: the path, the element type and one more number.
template <class T>
Builder pathVector() {
  return [](ArgumentReader& a) {
    auto p = a.text();
    return std::make_unique<T>(p, a.vector());
  };
}
template <class T>
Builder pathFlags() {
  return [](ArgumentReader& a) {
    auto p = a.text();
    return std::make_unique<T>(p, a.flags());
  };
}

// The table is built on the first call and shared after that by buildRecord and recordKindNames. A
// key is the kind as the corpus spells it. The decorated kind is absent because it needs another
// record to wrap, which a builder has no access to.
std::map<std::string, Builder> const& builders() {
  static std::map<std::string, Builder> const table = {
      {"ConnectServerInfo",
       [](ArgumentReader& a) {
         auto host = a.text();
         // The cast keeps 16 bits, so a port in the corpus must be at most 65535; 70000 would
         // become 4464.
         auto port = static_cast<std::uint16_t>(a.integer());
         return std::make_unique<ConnectServerInfo>(host, port, static_cast<QXAPIVersion_enum>(a.integer()));
       }},
      {"SetDoubleInfo", pathDouble<SetDoubleInfo>()},
      {"SetIntInfo", pathInt<SetIntInfo>()},
      {"SetByteInfo", pathText<SetByteInfo>()},
      {"SetStringInfo", pathText<SetStringInfo>()},
      {"SyncSetDoubleInfo", pathDouble<SyncSetDoubleInfo>()},
      {"SyncSetIntInfo", pathInt<SyncSetIntInfo>()},
      {"SyncSetByteInfo", pathText<SyncSetByteInfo>()},
      {"SyncSetStringInfo", pathText<SyncSetStringInfo>()},
      {"GetDoubleInfo", path<GetDoubleInfo>()},
      {"GetIntInfo", path<GetIntInfo>()},
      {"GetByteInfo", path<GetByteInfo>()},
      {"GetStringInfo", path<GetStringInfo>()},
      {"GetDemodInfo", path<GetDemodInfo>()},
      {"GetDioInfo", path<GetDioInfo>()},
      {"GetAuxInInfo", path<GetAuxInInfo>()},
      {"GetComplexInfo", path<GetComplexInfo>()},
      {"ListNodesInfo", pathFlags<ListNodesInfo>()},
      {"SubscribeInfo", path<SubscribeInfo>()},
      {"UnsubscribeInfo", path<UnsubscribeInfo>()},
      {"GetAsEventInfo", path<GetAsEventInfo>()},
      {"UpdateInfo", none<UpdateInfo>()},
      {"PollEventInfo", [](ArgumentReader& a) { return std::make_unique<PollEventInfo>(a.integer()); }},
      {"PollInfo",
       [](ArgumentReader& a) {
         double d = a.number();
         return std::make_unique<PollInfo>(d, a.integer());
       }},
      {"ConnectDeviceInfo",
       [](ArgumentReader& a) {
         auto id = a.text();
         return std::make_unique<ConnectDeviceInfo>(id, a.text());
       }},
      {"DisconnectDeviceInfo", path<DisconnectDeviceInfo>()},
      {"SyncInfo", none<SyncInfo>()},
      {"EchoDeviceInfo", path<EchoDeviceInfo>()},
      {"GetInfo", pathFlags<GetInfo>()},
      {"SetComplexInfo", pathComplex<SetComplexInfo>()},
      {"SetVectorInfo", pathVector<SetVectorInfo>()},
      {"TransactionBeginInfo", none<TransactionBeginInfo>()},
      {"TransactionalSetDoubleInfo", pathDouble<TransactionalSetDoubleInfo>()},
      {"TransactionalSetComplexInfo", pathComplex<TransactionalSetComplexInfo>()},
      {"TransactionalSetIntInfo", pathInt<TransactionalSetIntInfo>()},
      {"TransactionalSetByteInfo", pathText<TransactionalSetByteInfo>()},
      {"TransactionalSetVectorInfo", pathVector<TransactionalSetVectorInfo>()},
      {"TransactionEndInfo", none<TransactionEndInfo>()},
      {"ModuleSetDoubleVectorInfo", path<ModuleSetDoubleVectorInfo>()},
      {"ModuleSetComplexVectorInfo", path<ModuleSetComplexVectorInfo>()},
      {"ModuleSetDoubleInfo", pathDouble<ModuleSetDoubleInfo>()},
      {"ModuleSetIntInfo", pathInt<ModuleSetIntInfo>()},
      {"ModuleSetStringInfo", pathText<ModuleSetStringInfo>()},
      {"ModuleGetInfo", path<ModuleGetInfo>()},
      {"ModuleGetDoubleInfo", path<ModuleGetDoubleInfo>()},
      {"ModuleGetIntInfo", path<ModuleGetIntInfo>()},
      {"ModuleGetStringInfo", path<ModuleGetStringInfo>()},
      {"ModuleSubscribeInfo", path<ModuleSubscribeInfo>()},
      {"ModuleUnsubscribeInfo", path<ModuleUnsubscribeInfo>()},
      {"ModuleExecuteInfo", none<ModuleExecuteInfo>()},
      {"ModuleStartInfo", none<ModuleStartInfo>()},
      {"ModuleFinishInfo", none<ModuleFinishInfo>()},
      {"ModuleStopInfo", none<ModuleStopInfo>()},
      {"ModuleTriggerInfo", none<ModuleTriggerInfo>()},
      {"ModuleSaveInfo", path<ModuleSaveInfo>()},
      {"ModuleReadInfo", none<ModuleReadInfo>()},
      {"ModuleFinishedInfo", none<ModuleFinishedInfo>()},
      {"ModuleStoppedInfo", none<ModuleStoppedInfo>()},
      {"ModuleProgressInfo", none<ModuleProgressInfo>()},
      {"ModuleSetComplexInfo", pathComplex<ModuleSetComplexInfo>()},
      {"ModuleCreateInfo",
       [](ArgumentReader& a) {
         auto name = a.text();
         return std::make_unique<ModuleCreateInfo>(name, static_cast<CoreModuleType>(a.integer()));
       }},
  };
  return table;
}

}  // namespace

std::vector<CorpusCase> readCommandCorpus(std::string const& path) {
  // Binary mode keeps a line's bytes as they are stored; text mode on Windows would translate line
  // ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read corpus " + path);
  std::vector<CorpusCase> cases;
  std::vector<std::string> expected;
  auto finishRecord = [&] {
    if (cases.empty() || cases.back().records.empty()) return;
    auto& record = cases.back().records.back();
    if (expected.size() == 1 && expected[0] == "<none>") {
      record.expected.reset();
    } else {
      std::string text;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += '\n';
        if (expected[i] != "<empty>") text += expandPlaceholders(expected[i]);
      }
      record.expected = text;
    }
    expected.clear();
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("=== ", 0) == 0) {
      // This must come before the new case is added, since finishRecord writes to the last record
      // of the last case.
      finishRecord();
      cases.push_back({line.substr(4), number, {}});
    } else if (cases.empty() || line.empty()) {
      // Text ahead of the first case is dropped, so the file may open with notes.
      continue;
    } else if (line.rfind("> ", 0) == 0) {
      // A line that starts with either marker is never taken as expected text; output that begins
      // with '>' can be written with <x3e>.
      finishRecord();
      cases.back().records.push_back({line.substr(2), number, std::nullopt});
    } else if (!cases.back().records.empty()) {
      expected.push_back(line);
    } else {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected text before any record");
    }
  }
  // No marker follows the last record, so its text is stored here.
  finishRecord();
  return cases;
}

BuiltRecord buildRecord(std::string const& line) {
  BuiltRecord built;
  ArgumentReader reader(splitArguments(line), 0, built.texts_);
  // Decorations wrap what follows them: "DecoratedModuleCommandInfo h ModuleStartInfo".
  std::vector<std::string_view> decorations;
  std::string kind = reader.kind();
  // Collects the names from the outside in. A decoration with nothing after it throws, since
  // kind() finds no argument left.
  while (kind == "DecoratedModuleCommandInfo") {
    decorations.push_back(reader.text());
    kind = reader.kind();
  }
  auto builder = builders().find(kind);
  if (builder == builders().end()) throw std::invalid_argument("unknown record kind " + kind);
  built.parts_.push_back(builder->second(reader));
  // Surplus arguments are an error, so a corpus line that does not fit its kind cannot pass
  // unnoticed.
  if (!reader.done()) throw std::invalid_argument("too many arguments in: " + line);
  // Wraps from the inside out, hence the reverse order: names a and b before a record X give the
  // parts X, b around X, then a around that. The last part is the complete command.
  for (auto it = decorations.rbegin(); it != decorations.rend(); ++it) {
    // The reference is to the command on the heap, not to the pointer in the vector, so it holds
    // when push_back moves the pointers.
    auto const& inner = *built.parts_.back();
    built.parts_.push_back(std::make_unique<DecoratedModuleCommandInfo>(*it, inner));
  }
  return built;
}

std::vector<std::string> recordKindNames() {
  std::vector<std::string> names;
  for (auto const& [name, builder] : builders()) names.push_back(name);
  // Added by hand because the table has no entry for it; the names before it come sorted from the
  // map.
  names.push_back("DecoratedModuleCommandInfo");
  return names;
}

}  // namespace tolva::testing
