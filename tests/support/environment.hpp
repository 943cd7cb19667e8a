// Test environments: every test gets private directories, and tests that need a display
// or a session bus start their own, so parallel tests never share keyboard layouts,
// bus names or files. Processes started here are ended by their id in the destructors.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirovane::test {

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for the life of the object and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME and the XDG directories point into a private temporary tree.
class PrivateHome {
 public:
  PrivateHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  // The application data directory of the client: $XDG_DATA_HOME/com.mirovane.client
  std::filesystem::path app_data() const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A program's arguments and environment (the current one, `extra_env` set over it) as
// posix_spawn takes them.
class SpawnArguments {
 public:
  SpawnArguments(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env);
  char* const* argv() { return args_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_store_, env_store_;
  std::vector<char*> args_, envp_;
};

// A child process, ended with SIGTERM (then SIGKILL) by its id, and with SIGTERM when the
// test process ends first.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv with the current environment plus `extra_env`; stdout/stderr go to the
  // given files when set.
  static ChildProcess spawn(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& extra_env = {},
                            const std::string& stdout_path = {}, const std::string& stderr_path = {});
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();
  int pid() const { return pid_; }
  // Waits up to `timeout`; the exit status (or 128+signal), nothing if still running.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  void terminate();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// A private Xvfb server; DISPLAY points at it while the object lives.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "1280x1024x24");
  ~Xvfb();
  const std::string& display() const { return display_; }
  // The server goes away, as it does when the session ends: every client loses it.
  void stop() { server_.terminate(); }

 private:
  ChildProcess server_;
  std::string display_;
  ScopedEnv env_;
};

// A private D-Bus session bus; DBUS_SESSION_BUS_ADDRESS points at it while the object lives.
// It starts no service on demand: what the machine has installed stays out of the test,
// which brings its own services. A notification daemon answered where the test wanted
// none; WebKit's web process registers with the accessibility registry as it starts, and
// a registry started afresh on a loaded machine kept the page from answering for 60 to
// 170 s (with the bus's address refused at once, the page goes on without it).
class DbusSession {
 public:
  DbusSession();
  ~DbusSession();
  const std::string& address() const { return address_; }

 private:
  TempDir config_;
  ChildProcess daemon_;
  std::string address_;
  ScopedEnv env_;
};

// How long a test waits for what it expects before it fails. A wait ends as soon as the
// thing happens, so this costs nothing when the test passes: it is long enough for a
// sanitizer build on a busy two-core machine, where a window reads keys seconds late.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// A bound on something that must not wait, for a test whose subject is that it answers at
// once: `quick` on an idle machine, longer by the load per core (up to ten times) and three
// times under the sanitizers, so that only a real wait goes past it.
std::chrono::milliseconds load_scaled(std::chrono::milliseconds quick);

// Polls `pred` (sleeping briefly between tries) until it holds or the time is up.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);
// Iterates the default GLib main context until `pred` holds or the time is up.
bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience);

}  // namespace mirovane::test
