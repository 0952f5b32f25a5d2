/*
 * Reads test cases from text files, where "=== " opens a case and "--- " opens a named section
 * within it. Lines between the two form the program of the case, and lines after a section header
 * belong to that section. The folder reader runs the file reader over the .txt files in sorted
 * order and joins the results.
 */
#include "wavl/corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>
#include "tolva_build_paths.h"

namespace tolva::testing {

// The first section of that name wins. The pointer refers into this case and is valid only while
// its sections stay unchanged.
CorpusSection const* CorpusCase::section(std::string const& name) const {
  for (auto const& s : sections) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::vector<CorpusCase> readCorpus(std::string const& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read corpus " + path);
  }
  std::vector<CorpusCase> cases;
  std::vector<std::string> programLines;
  std::string line;
  int number = 0;
  // Joins the collected lines without a trailing newline, so "a" and "b" give "a\nb", then clears
  // them for the next case.
  auto finishProgram = [&] {
    if (cases.empty()) return;
    std::string text;
    for (std::size_t i = 0; i < programLines.size(); ++i) {
      text += (i == 0 ? "" : "\n") + programLines[i];
    }
    boost::algorithm::replace_all(text, "<CR>", "\r");
    cases.back().program = text;
    programLines.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("=== ", 0) == 0) {
      // Must run before the new case is pushed, because finishProgram writes to the last one. A
      // case with sections was already finished at its first section header.
      if (!cases.empty() && cases.back().sections.empty()) finishProgram();
      CorpusCase c;
      c.title = line.substr(4);
      c.file = std::filesystem::path(path).filename().string();
      c.lineInFile = number;
      cases.push_back(std::move(c));
    } else if (cases.empty()) {
      continue;  // comments before the first case
    } else if (line.rfind("--- ", 0) == 0) {
      if (cases.back().sections.empty()) finishProgram();
      cases.back().sections.push_back({line.substr(4), {}});
    } else if (cases.back().sections.empty()) {
      // Blank lines are kept in a program but dropped from sections.
      programLines.push_back(line);
    } else if (!line.empty()) {
      cases.back().sections.back().lines.push_back(line);
    }
  }
  if (!cases.empty() && cases.back().sections.empty()) finishProgram();
  return cases;
}

std::vector<CorpusCase> readCorpusFolder(std::string const& folder) {
  std::vector<std::filesystem::path> files;
  for (auto const& entry : std::filesystem::directory_iterator(std::string(TOLVA_TEST_DATA_DIR) + "/wavl/" + folder)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the case order repeatable.
  std::sort(files.begin(), files.end());
  std::vector<CorpusCase> all;
  for (auto const& f : files) {
    auto cases = readCorpus(f.string());
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

}  // namespace tolva::testing
