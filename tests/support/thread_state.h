#pragma once

// What a thread of this process is doing, as the kernel shows it: for a test
// that must act only once another thread waits.

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tolva::testing {

// Whether the thread `tid` of this process sleeps (its state in /proc is "S"),
// for example in the wait of a condition variable or a mutex.
inline bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string const stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The state follows the name, which is in parentheses and may hold any character.
  auto const end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

}  // namespace tolva::testing
