#pragma once

// The folder of a fuzz target whose decoder reads files: one per kind and
// process in the temporary directory ("tolva_fuzz_<kind>_<pid>"), made on
// first use and removed with all it holds when the process ends normally.
// A target keeps it in a static, so that its destructor runs at exit.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tolva::fuzz {

inline std::string sandboxName(std::string const& kind, long pid) {
  return "tolva_fuzz_" + kind + "_" + std::to_string(pid);
}

// Whether `name` is that of a sandbox of process `pid`, of any kind.
inline bool isSandboxOf(std::string const& name, long pid) {
  std::string const prefix = "tolva_fuzz_";
  std::string const suffix = "_" + std::to_string(pid);
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Sandbox {
 public:
  explicit Sandbox(std::string const& kind)
      : path_(std::filesystem::temp_directory_path() / sandboxName(kind, static_cast<long>(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Sandbox(Sandbox const&) = delete;
  Sandbox& operator=(Sandbox const&) = delete;

  std::filesystem::path const& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolva::fuzz
