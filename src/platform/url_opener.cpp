#include "platform/url_opener.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/library_env.hpp"
#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger opener_log{"mirovane_client_lib::opener"};

// Runs the launcher; an error whose `started` is false means the next one may be tried.
struct Launch {
  bool started = false;
  Result<void> outcome;
};

// The launcher gets the user's environment and the standard descriptors alone: none of
// this process's files (a store being saved) or sockets.
Launch run_launcher(const char* program, const std::string& uri) {
  std::string prog(program);
  std::string arg(uri);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  std::vector<std::string> env = user_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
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

// GIO starts the handler in its launch context's environment: the user's too. (GLib
// closes the descriptors past the standard three itself.)
GRef<GAppLaunchContext> user_launch_context() {
  GRef<GAppLaunchContext> context(g_app_launch_context_new());
  std::set<std::string> kept;
  for (const auto& e : user_environment()) kept.insert(e.substr(0, e.find('=')));
  Owned<char*, g_strfreev> current(g_get_environ());
  for (char** e = current.get(); e && *e; ++e) {
    std::string name(*e, std::strcspn(*e, "="));
    if (!kept.count(name)) g_app_launch_context_unsetenv(context.get(), name.c_str());
  }
  return context;
}

Result<void> launch_with_gio(const std::string& uri) {
  GError* raw = nullptr;
  bool launched = g_app_info_launch_default_for_uri(uri.c_str(), user_launch_context().get(), &raw);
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
