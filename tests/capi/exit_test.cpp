// A C program that returns from main while a module runs, without destroying
// its connection, run as a child process again and again against the
// simulated server: the library's exit hook stops the module thread before
// the library's globals go, and the program exits 0 every time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/sim_server.h"

extern char** environ;

namespace {

constexpr int kRuns = 20;

// The program's environment: the sanitizers' leak check is off, since the
// program leaves its connection to the end on purpose.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> entries;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string const text = *entry;
    if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = text + ":detect_leaks=0";
    } else {
      entries.push_back(text);
    }
  }
  entries.push_back(asan);
  return entries;
}

struct Outcome {
  int status = -1;  // the wait status
  std::string output;
};

// Runs the program with its standard output and error in one file.
Outcome runChild(std::vector<std::string> arguments, std::vector<std::string> environment,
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
  Outcome outcome;
  int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;
  while (::waitpid(pid, &outcome.status, 0) < 0) {
  }
  std::ifstream in(log);
  outcome.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return outcome;
}

TEST(ExitWithModuleRunning, AProgramReturningFromMainWithAModuleRunningExitsCleanly) {
  tolva::sim::SimServer server;
  auto const ports = server.start();
  auto const environment = childEnvironment();
  auto const log = std::filesystem::temp_directory_path() / ("module_left_running_" + std::to_string(::getpid()));
  for (int run = 0; run < kRuns; ++run) {
    auto const outcome =
        runChild({TOLVA_MODULE_LEFT_RUNNING, "127.0.0.1", std::to_string(ports.binmsg)}, environment, log);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "run " << run << " ended by signal "
                                           << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0) << "\n"
                                           << outcome.output;
    ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << "run " << run << "\n" << outcome.output;
    // A sanitizer's report at exit may come too late to change the exit status.
    ASSERT_EQ(outcome.output.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << outcome.output;
    ASSERT_EQ(outcome.output.find("runtime error"), std::string::npos) << "run " << run << "\n" << outcome.output;
  }
  std::filesystem::remove(log);
}

}  // namespace
