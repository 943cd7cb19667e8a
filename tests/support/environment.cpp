#include "support/environment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <glib.h>

extern char** environ;

namespace mirovane::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "mirovane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, old] : saved_) {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  unsetenv(name.c_str());
}

PrivateHome::PrivateHome() {
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(dir_.path() / sub);
  fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
  env_.set("HOME", (dir_.path() / "home").string());
  env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  env_.set("XDG_RUNTIME_DIR", (dir_.path() / "runtime").string());
}

fs::path PrivateHome::app_data() const { return dir_.path() / "data" / "com.mirovane.client"; }

SpawnArguments::SpawnArguments(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env)
    : argv_store_(argv) {
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto name = kv.substr(0, kv.find('='));
    if (!extra_env.count(name)) env_store_.push_back(kv);
  }
  for (auto& [k, v] : extra_env) env_store_.push_back(k + "=" + v);
  for (auto& s : env_store_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  for (auto& s : argv_store_) args_.push_back(s.data());
  args_.push_back(nullptr);
}

// The child ends with the test process, however that ends: a test that CTest ends at its
// time limit leaves no X server, bus or sound server behind. The kernel sends the signal
// when the thread that started the child ends; the tests start theirs from the test's
// own thread. Between fork and exec the child makes only calls that are safe in a copy of
// a process with threads.
ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                                 const std::string& stdout_path, const std::string& stderr_path) {
  SpawnArguments spawned(argv, extra_env);
  // The exec's failure comes back through this pipe; its end closes on a successful exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the test process ended already
    auto redirect = [](const std::string& path, int target) {
      if (path.empty()) return true;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      bool ok = dup2(fd, target) == target;
      close(fd);
      return ok;
    };
    int error = 0;
    if (!redirect(stdout_path, 1) || !redirect(stderr_path, 2)) error = errno;
    else {
      execvpe(spawned.argv()[0], spawned.argv(), spawned.envp());
      error = errno;
    }
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  ChildProcess p;
  p.pid_ = pid;
  if (n > 0) {
    p.wait_for(std::chrono::seconds(3));
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  return p;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    terminate();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return pid_ > 0 && !wait_for(std::chrono::milliseconds(0)); }

void ChildProcess::terminate() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  if (!wait_for(std::chrono::seconds(3))) {
    kill(pid_, SIGKILL);
    wait_for(std::chrono::seconds(3));
  }
}

Xvfb::Xvfb(std::string screen) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // -displayfd lets the server pick a free display number and tell us.
  server_ = ChildProcess::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                 "tcp", "-noreset", "+extension", "XInputExtension", "+extension", "XTEST"});
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  env_.set("DISPLAY", display_);
}

Xvfb::~Xvfb() = default;

DbusSession::DbusSession() {
  // The desktop's session services, but an accessibility bus that cannot start: WebKit's
  // web process registers with the accessibility registry as it starts, and a registry
  // started afresh on a loaded machine kept the page from answering for 60 to 170 s. With
  // the bus's address refused at once, the page goes on without it.
  fs::create_directories(dir_.path() / "services");
  {
    std::ofstream(dir_.path() / "services" / "org.a11y.Bus.service")
        << "[D-BUS Service]\nName=org.a11y.Bus\nExec=/bin/false\n";
    std::ofstream(dir_.path() / "session.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <servicedir>"
        << (dir_.path() / "services").string()
        << "</servicedir>\n  <include>/usr/share/dbus-1/session.conf</include>\n</busconfig>\n";
  }
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  daemon_ = ChildProcess::spawn({"dbus-daemon", "--config-file=" + (dir_.path() / "session.conf").string(), "--nofork",
                                 "--print-address=" + std::to_string(fds[1])});
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

DbusSession::~DbusSession() = default;

std::chrono::milliseconds load_scaled(std::chrono::milliseconds quick) {
  double load = 0;
  if (getloadavg(&load, 1) != 1) load = 0;
  // The cores this process may run on (a run pinned to two sees the load of all of them).
  cpu_set_t cores;
  long usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : sysconf(_SC_NPROCESSORS_ONLN);
  double per_core = load / static_cast<double>(std::max(1L, usable));
  double factor = std::clamp(per_core, 1.0, 10.0);
#if defined(__SANITIZE_ADDRESS__)
  factor *= 3;
#endif
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(quick.count()) * factor));
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace mirovane::test
