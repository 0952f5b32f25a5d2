// Replays fuzz inputs without a fuzzing engine: `fuzz_replay <target> <inputs...>`
// sends every file named on the command line, or found in a folder named there,
// once through the target. A finding aborts the run under the sanitizers, so a
// stored input that crashed a decoder before fails the suite when the fault
// comes back. A target that leaves a sandbox folder of this process in the
// temporary directory at exit fails the run too.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sandbox.h"

#define TOLVA_FUZZ_TARGET(name) extern "C" int tolvaFuzzTarget_##name(std::uint8_t const* data, std::size_t size);
#include "fuzz_targets.inc"
#undef TOLVA_FUZZ_TARGET

namespace {

using Target = int (*)(std::uint8_t const*, std::size_t);

struct NamedTarget {
  std::string_view name;
  Target run;
};

constexpr NamedTarget targets[] = {
#define TOLVA_FUZZ_TARGET(name) {#name, &tolvaFuzzTarget_##name},
#include "fuzz_targets.inc"
#undef TOLVA_FUZZ_TARGET
};

std::vector<std::uint8_t> readFile(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sandboxes named for this process's id, in the temporary directory.
std::set<std::filesystem::path> sandboxesOfThisProcess() {
  std::set<std::filesystem::path> found;
  std::error_code error;
  auto const temporary = std::filesystem::temp_directory_path(error);
  if (error) return found;
  long const pid = static_cast<long>(::getpid());
  for (auto const& entry : std::filesystem::directory_iterator(temporary, error)) {
    if (tolva::fuzz::isSandboxOf(entry.path().filename().string(), pid)) found.insert(entry.path());
  }
  return found;
}

// Those there before the first input: left by an earlier process that had the
// same id, not by this one.
std::set<std::filesystem::path> sandboxesAtStart;

// Runs at exit after the targets' sandboxes are destroyed (they are made
// later, on the first input): a new one still there was left behind.
void failOnSandboxesLeft() {
  bool left = false;
  for (auto const& path : sandboxesOfThisProcess()) {
    if (sandboxesAtStart.count(path) != 0) continue;
    std::fprintf(stderr, "left behind in the temporary directory: %s\n", path.c_str());
    left = true;
  }
  if (left) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  sandboxesAtStart = sandboxesOfThisProcess();
  std::atexit(failOnSandboxesLeft);
  Target run = nullptr;
  if (argc > 1) {
    for (auto const& target : targets) {
      if (target.name == argv[1]) run = target.run;
    }
  }
  if (run == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <inputs...>; targets:");
    for (auto const& target : targets) std::fprintf(stderr, " %.*s", int(target.name.size()), target.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path const path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (auto const& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(path)) {
      inputs.push_back(path);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
  for (auto const& path : inputs) {
    auto const bytes = readFile(path);
    // A copy of exactly the input's size, so that reading one byte beyond it is
    // seen by the address checks.
    std::vector<std::uint8_t> const exact(bytes.begin(), bytes.end());
    std::fprintf(stderr, "%s (%zu bytes)\n", path.filename().c_str(), exact.size());
    run(exact.data(), exact.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
