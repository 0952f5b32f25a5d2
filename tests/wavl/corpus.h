#pragma once

#include <string>
#include <vector>

namespace tolva::testing {

// One case of a data-driven corpus file:
//
//   === <title>
//   <program text, any number of lines; "<CR>" stands for a carriage return>
//   --- <section>
//   <expected lines>
//   --- <another section>
//   ...
//
// Lines starting with "#" before the first case are comments.
struct CorpusSection {
  std::string name;
  std::vector<std::string> lines;
};

struct CorpusCase {
  std::string title;
  std::string program;
  std::vector<CorpusSection> sections;
  std::string file;
  int lineInFile = 0;

  CorpusSection const* section(std::string const& name) const;
};

std::vector<CorpusCase> readCorpus(std::string const& path);
// Every case of every ".txt" file below a folder of tests/data/wavl.
std::vector<CorpusCase> readCorpusFolder(std::string const& folder);

}  // namespace tolva::testing
