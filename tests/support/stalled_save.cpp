#include "support/stalled_save.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace mirovane::test {

StalledSave::StalledSave(const std::filesystem::path& file, platform::StoreOptions options,
                         const std::function<void(platform::Store&)>& change) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    platform::set_save_stall_for_tests([] { ::raise(SIGSTOP); });
    auto store = platform::Store::open(file, options);
    if (!store) std::_Exit(2);
    change(*store);
    std::_Exit(store->save() ? 0 : 1);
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
