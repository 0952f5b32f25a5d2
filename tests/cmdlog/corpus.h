#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmdlog/api_command_info.h"

namespace tolva::testing {

// Cases of a command-log corpus file (tests/data/cmdlog/<syntax>.txt):
//
//   === <title>
//   > <record kind> <arguments...>
//   <expected entry, one or more lines>
//   > header
//   <expected header>
//
// Arguments are separated by blanks; a "quoted" argument takes the escapes
// \n \r \t \0 \\ \" \xNN. In expected lines "<none>" means no entry at all,
// "<empty>" an empty line, and <TAB>, <CR>, <NUL>, <xNN> stand for those
// characters. Blank lines are ignored; lines starting with "#" before the first
// case are comments.
struct CorpusRecord {
  std::string line;  // the record line without "> "
  int lineInFile = 0;
  std::optional<std::string> expected;
};

struct CorpusCase {
  std::string title;
  int lineInFile = 0;
  std::vector<CorpusRecord> records;
};

std::vector<CorpusCase> readCommandCorpus(std::string const& path);

// A record built from a corpus record line, with the texts it views.
class BuiltRecord {
 public:
  ApiCommandInfo const& record() const { return *parts_.back(); }

 private:
  friend BuiltRecord buildRecord(std::string const& line);
  std::deque<std::string> texts_;
  std::vector<std::unique_ptr<ApiCommandInfo>> parts_;  // inner records first
};

// Throws std::invalid_argument for an unknown kind or bad arguments.
BuiltRecord buildRecord(std::string const& line);

// Every record kind's name, as buildRecord knows them.
std::vector<std::string> recordKindNames();

}  // namespace tolva::testing
