// Writes that would grow a file fail ("File too large") for the life of the object, even
// for root: a save that cannot land, without a file system of the test's own.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace mirovane::test {

class FilesCannotGrow {
 public:
  FilesCannotGrow() : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit tiny = old_limit_;
    tiny.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FilesCannotGrow() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FilesCannotGrow(const FilesCannotGrow&) = delete;
  FilesCannotGrow& operator=(const FilesCannotGrow&) = delete;

 private:
  void (*old_handler_)(int);
  rlimit old_limit_{};
};

}  // namespace mirovane::test
