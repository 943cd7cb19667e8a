#include "support/stalled_save.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace mirovane::test {

StalledSave::StalledSave(const std::filesystem::path& file, platform::StoreOptions options,
                         const std::vector<StoreChange>& changes) {
  std::vector<std::string> args{MIROVANE_STALLED_SAVE, file.string(), options.owner_only ? "owner-only" : "shared"};
  for (const auto& c : changes) {
    args.push_back(c.value ? "set" : "remove");
    args.push_back(c.key);
    if (c.value) args.push_back(json::dump(*c.value));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A program of its own: a child forked from this process, which has threads, can find a
  // lock taken for good (the allocator's, under the sanitizers) before it even saves.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
    pid_ = -1;
    throw std::runtime_error("the other program's save ended before it stalled");
  }
}

bool StalledSave::resume() {
  if (pid_ < 0) return false;
  ::kill(pid_, SIGCONT);
  int status = 0;
  pid_t waited = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

StalledSave::~StalledSave() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace mirovane::test
