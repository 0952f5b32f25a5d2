#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tolva::testing {

// Limits the size of the files the process writes (a write beyond fails with
// EFBIG instead of raising SIGXFSZ) while it lives.
struct FileSizeLimit {
  rlimit saved{};
  void (*handler)(int) = SIG_DFL;
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);
  }
  FileSizeLimit(FileSizeLimit const&) = delete;
  FileSizeLimit& operator=(FileSizeLimit const&) = delete;
};

}  // namespace tolva::testing
