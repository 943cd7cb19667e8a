#include "platform/url_opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/handle.hpp"
#include "platform/log.hpp"

extern char** environ;

namespace mirovane::platform {
namespace {
const log::Logger opener_log{"mirovane_client_lib::opener"};

// Runs the launcher; an error whose `started` is false means the next one may be tried.
struct Launch {
  bool started = false;
  Result<void> outcome;
};

Launch run_launcher(const char* program, const std::string& uri) {
  std::string prog(program);
  std::string arg(uri);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return {false, fail("{}: {}", program, std::strerror(rc))};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {true, fail("{}: {}", program, std::strerror(errno))};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
  if (WIFEXITED(status)) return {true, fail("{} exited with status {}", program, WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return {true, fail("{} ended by signal {}", program, WTERMSIG(status))};
  return {true, fail("{} failed", program)};
}

Result<void> launch_with_gio(const std::string& uri) {
  GError* raw = nullptr;
  bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  GErrorRef error(raw);
  if (launched) return {};
  return fail(error_text(error.get(), "no handler"));
}

}  // namespace

Result<void> open_with_desktop(std::string_view uri) {
  std::string text(uri);
  auto launch = run_launcher("xdg-open", text);
  if (launch.started) return launch.outcome;
  opener_log.debug("xdg-open could not be started ({}); trying the GIO handler", launch.outcome.error().message);
  return launch_with_gio(text);
}

}  // namespace mirovane::platform
