#pragma once

// A program run as a child process, its standard output and error in one file,
// for the tests of how a program that uses the library ends: the child must end
// by itself before a deadline; one that does not has its threads' stacks taken
// (where gdb is installed) for the failure's text, and is killed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tolva::testing {

struct ChildOutcome {
  bool ended = false;  // by itself, before the deadline
  int status = -1;     // the wait status
  std::string output;
  std::string stacks;  // of a child that did not end, when gdb could take them
};

inline std::string fileContents(std::filesystem::path const& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This process's environment, as `environ` holds it.
inline std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Starts `arguments` (a bare program name is looked up on PATH) with standard
// output and error in `log`; -1 when it cannot start.
inline pid_t spawnChild(std::vector<std::string> arguments, std::vector<std::string> environment,
                        std::filesystem::path const& log) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

inline int waitForChild(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// The stacks of every thread of a child that hangs.
inline std::string stacksOf(pid_t pid, std::filesystem::path const& log) {
  auto const file = log.string() + ".stacks";
  pid_t const gdb = spawnChild({"gdb", "-q", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"},
                               inheritedEnvironment(), file);
  if (gdb < 0) return "(no gdb to take them)";
  waitForChild(gdb);
  auto stacks = fileContents(file);
  std::filesystem::remove(file);
  return stacks;
}

// Runs the child to its end, `deadline` at most.
inline ChildOutcome runChild(std::vector<std::string> arguments, std::vector<std::string> environment,
                             std::filesystem::path const& log, std::chrono::milliseconds deadline) {
  ChildOutcome outcome;
  pid_t const pid = spawnChild(std::move(arguments), std::move(environment), log);
  if (pid < 0) return outcome;
  // The descriptor of the process becomes readable when it ends.
  int const process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ready{process, POLLIN, 0};
  outcome.ended = process >= 0 && ::poll(&ready, 1, static_cast<int>(deadline.count())) == 1;
  if (!outcome.ended) {
    outcome.stacks = stacksOf(pid, log);
    ::kill(pid, SIGKILL);
  }
  outcome.status = waitForChild(pid);
  if (process >= 0) ::close(process);
  outcome.output = fileContents(log);
  return outcome;
}

}  // namespace tolva::testing
