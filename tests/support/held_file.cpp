/*
 * Forks a child that locks the file, reports the outcome as one byte through a pipe and sleeps
 * with the lock until it is killed.
 */
#include "support/held_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace mirovane::test {

HeldFile::HeldFile(const std::filesystem::path& file) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before the fork, since the child must not allocate memory.
  const std::string path = file.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only calls safe after a fork in a process with threads, up to the end.
    ::close(ready[0]);
    int fd = ::open(path.c_str(), O_RDONLY);
    // LOCK_NB makes a file locked elsewhere answer '0' at once instead of blocking.
    char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = '0';
  // A child that dies before writing gives end of file here, as the parent's write end is closed.
  const bool answered = ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  if (!answered || held != '1') {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("cannot hold " + path);
  }
}

HeldFile::~HeldFile() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace mirovane::test
