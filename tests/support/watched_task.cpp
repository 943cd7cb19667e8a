#include "support/watched_task.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace mirovane::test {

int kernel_thread_id() { return static_cast<int>(::gettid()); }

bool waits_in_kernel(int tid) {
  // The system call the thread is in, by number, or "running" outside one.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  in >> call;
  return call == std::to_string(SYS_futex);
}

}  // namespace mirovane::test
