#include "support/receiving_apps.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include "support/environment.hpp"

#ifndef MIROVANE_RECEIVER_DIR
#error "MIROVANE_RECEIVER_DIR names the folder of the receiver programs"
#endif

namespace mirovane::test {
namespace {

using namespace std::chrono_literals;

// A pipe whose two ends sit above the descriptors a child is given, closed on exec.
std::pair<int, int> high_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int r = fcntl(fds[0], F_DUPFD_CLOEXEC, 100), w = fcntl(fds[1], F_DUPFD_CLOEXEC, 100);
  close(fds[0]);
  close(fds[1]);
  return {r, w};
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Ends a process group we started: the application and whatever it started.
void end_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGCONT);  // a stopped group would not end
  kill(-pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // helpers that outlived it
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t spawn_group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                  const std::vector<std::pair<int, int>>& descriptors) {
  SpawnArguments spawned(argv, extra_env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (auto [child, ours] : descriptors) posix_spawn_file_actions_adddup2(&fa, ours, child);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spawned.argv()[0], &fa, &attr, spawned.argv(), spawned.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// One of our receiver programs: "W <id>" once shown, "T <hex>" after every change.
class ProgramReceiver final : public ReceivingApp {
 public:
  ProgramReceiver(const std::string& program, std::chrono::milliseconds busy, std::map<std::string, std::string> env) {
    auto [in_r, in_w] = high_pipe();
    auto [out_r, out_w] = high_pipe();
    env.emplace("QT_QPA_PLATFORM", "xcb");
    env.emplace("GDK_BACKEND", "x11");
    pid_ = spawn_group({program, "receiver", std::to_string(busy.count())}, env, {{0, in_r}, {1, out_w}});
    group_ = pid_;
    close(in_r);
    close(out_w);
    to_ = in_w;
    from_ = out_r;
    reader_ = std::thread([this] { read_lines(); });
    // Creating a Qt application took seconds on a loaded machine.
    if (!wait_until([&] { return shown_.load(); }, 3 * kPatience)) throw std::runtime_error(program + " showed no window");
  }
  ~ProgramReceiver() override {
    close(to_);
    end_group(pid_);
    reader_.join();
    close(from_);
  }
  std::string text() override {
    std::scoped_lock l(m_);
    return text_;
  }
  void clear() override {
    if (write(to_, "clear\n", 6) != 6) throw std::runtime_error("receiver: cannot write");
    if (!wait_until([&] { return text().empty(); }, kPatience)) throw std::runtime_error("receiver did not clear");
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1)) {
        std::string_view line(buffer.data(), eol);
        if (line.starts_with("W ")) {
          window_ = std::stoul(std::string(line.substr(2)));
          shown_ = true;
        } else if (line.starts_with("T ")) {
          std::scoped_lock l(m_);
          text_ = unhex(line.substr(2));
        }
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::atomic<bool> shown_{false};
  std::mutex m_;
  std::string text_;
};

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

unsigned long titled_among_children(Display* dpy, const std::string& title) {
  Window root_ret, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return 0;
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), name = XInternAtom(dpy, "_NET_WM_NAME", False);
  unsigned long found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(dpy, children[i], name, 0, 256, False, utf8, &type, &format, &items, &after, &value) ==
            Success &&
        value) {
      XWindowAttributes a;
      if (std::string(reinterpret_cast<char*>(value), items) == title && XGetWindowAttributes(dpy, children[i], &a) &&
          a.map_state == IsViewable)
        found = children[i];
      XFree(value);
    }
  }
  if (children) XFree(children);
  return found;
}

// The top-level window titled `title`, once viewable; 0 when none. Windows come and go
// meanwhile: their errors are ignored.
unsigned long window_titled(Display* dpy, const std::string& title) {
  auto* previous = XSetErrorHandler(ignore_x_error);
  unsigned long found = titled_among_children(dpy, title);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return found;
}

// Chromium showing a page with one textarea, read over the DevTools protocol on a pipe.
class ChromiumReceiver final : public ReceivingApp {
 public:
  ChromiumReceiver(std::chrono::milliseconds busy, std::map<std::string, std::string> env) {
    const std::string title = "receiver-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    auto [cmd_r, cmd_w] = high_pipe();
    auto [res_r, res_w] = high_pipe();
    auto page = std::filesystem::path(MIROVANE_RECEIVER_DIR) / "textarea.html";
    std::vector<std::string> argv{"chromium",
                                  "--user-data-dir=" + (profile_.path() / "profile").string(),
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--ozone-platform=x11",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--password-store=basic",
                                  "--remote-debugging-pipe",
                                  "--app=file://" + page.string() + "?busy=" + std::to_string(busy.count()) +
                                      "&title=" + title};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    // Its own temporary folders stay in the test's folder.
    env["TMPDIR"] = profile_.path().string();
    pid_ = spawn_group(argv, env,
                       {{1, null_fd()}, {2, null_fd()}, {3, cmd_r}, {4, res_w}});
    group_ = pid_;
    close(cmd_r);
    close(res_w);
    to_ = cmd_w;
    from_ = res_r;
    Display* dpy = XOpenDisplay(nullptr);
    // Its first start in a fresh profile took over a minute on two loaded cores.
    bool shown = wait_until([&] { return (window_ = window_titled(dpy, title)) != 0; }, 3 * kPatience);
    XCloseDisplay(dpy);
    if (!shown) throw std::runtime_error("chromium showed no window titled " + title);
    attach();
  }
  ~ChromiumReceiver() override {
    close(to_);
    end_group(pid_);
    close(from_);
  }
  std::string text() override { return evaluate("document.getElementById('t').value").get<std::string>(); }
  bool has_focus() override { return evaluate("document.hasFocus()").get<bool>(); }
  void clear() override {
    evaluate("document.getElementById('t').value = ''");
    if (!wait_until([&] { return text().empty(); }, kPatience)) throw std::runtime_error("textarea did not clear");
  }

 private:
  static int null_fd() {
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }

  nlohmann::json call(const std::string& method, nlohmann::json params, const std::string& session = {}) {
    nlohmann::json message{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string out = message.dump();
    out.push_back('\0');
    if (write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      throw std::runtime_error("devtools: cannot write");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (reply.value("id", -1) != id_) continue;  // an event, or an older answer
        if (reply.contains("error")) throw std::runtime_error("devtools " + method + ": " + reply["error"].dump());
        return reply["result"];
      }
      pollfd fd{from_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&fd, 1, 1000) < 0)
        throw std::runtime_error("devtools: no answer to " + method);
      if (!(fd.revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("devtools: the pipe closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void attach() {
    std::string target;
    nlohmann::json seen;
    wait_until(
        [&] {
          seen = call("Target.getTargets", nlohmann::json::object())["targetInfos"];
          for (auto& t : seen)
            if (t["type"] == "page" && t["url"].get<std::string>().starts_with("file://")) target = t["targetId"];
          return !target.empty();
        },
        kPatience);
    if (target.empty()) throw std::runtime_error("devtools: no page among " + seen.dump());
    session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
  }
  nlohmann::json evaluate(const std::string& expression) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    return r["result"].value("value", nlohmann::json());
  }

  static inline std::atomic<int> count_{0};
  TempDir profile_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int id_ = 0;
  std::string buffer_, session_;
};

}  // namespace

const char* app_name(AppKind kind) {
  switch (kind) {
    case AppKind::Gtk: return "gtk";
    case AppKind::Qt: return "qt";
    case AppKind::Chromium: return "chromium";
    case AppKind::Gtk4: return "gtk4";
  }
  return "?";
}

std::unique_ptr<ReceivingApp> ReceivingApp::start(AppKind kind, std::chrono::milliseconds busy,
                                                  const std::map<std::string, std::string>& env) {
  std::unique_ptr<ReceivingApp> app;
  switch (kind) {
    case AppKind::Gtk: app = std::make_unique<ProgramReceiver>(MIROVANE_RECEIVER_DIR "/receiver_gtk", busy, env); break;
    case AppKind::Qt: app = std::make_unique<ProgramReceiver>(MIROVANE_RECEIVER_DIR "/receiver_qt", busy, env); break;
    case AppKind::Chromium: app = std::make_unique<ChromiumReceiver>(busy, env); break;
    case AppKind::Gtk4: app = std::make_unique<ProgramReceiver>(MIROVANE_RECEIVER_DIR "/receiver_gtk4", busy, env); break;
  }
  app->focus();
  return app;
}

void ReceivingApp::focus() {
  Display* dpy = XOpenDisplay(nullptr);
  bool viewable = wait_until(
      [&] {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, window_, &a) && a.map_state == IsViewable;
      },
      kPatience);
  // An application still starting may move the focus itself: give it again until it holds.
  bool focused = viewable && wait_until(
                                 [&] {
                                   XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
                                   XSync(dpy, False);
                                   return has_focus();
                                 },
                                 kPatience);
  XCloseDisplay(dpy);
  if (!viewable) throw std::runtime_error("the receiver's window never became viewable");
  if (!focused) throw std::runtime_error("the receiver never took the focus");
}

std::string ReceivingApp::wait_for(const std::string& expected, std::chrono::milliseconds quiet) {
  std::string last = text();
  auto since = std::chrono::steady_clock::now();
  wait_until(
      [&] {
        std::string now = text();
        if (now == expected) return true;
        if (now != last) last = std::move(now), since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - since > quiet;
      },
      kPatience * 5);
  return text();
}

void ReceivingApp::stop_reading() {
  if (group_ > 0) kill(-group_, SIGSTOP);
}

void ReceivingApp::go_on() {
  if (group_ > 0) kill(-group_, SIGCONT);
}

std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "the same";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  while (i > 0 && (static_cast<unsigned char>(want[i]) & 0xC0) == 0x80) --i;
  return "they part at byte " + std::to_string(i) + ": got \"" + got.substr(i, 24) + "\", wanted \"" +
         want.substr(i, 24) + "\" (" + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes)";
}

}  // namespace mirovane::test
