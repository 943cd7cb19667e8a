/*
 * Starts a desktop program with a text field, gives it the keyboard focus and reports the text
 * that arrived in it. ReceivingApp::start() picks a subclass by kind; its constructor spawns the
 * program in a process group of its own and returns once the window is shown. Text comes back in
 * one of three ways: report lines gathered by a reader thread, DevTools calls made on the caller's
 * thread, or posts to a small HTTP server. The base class works through the virtual text() and
 * has_focus(), and through window_ and group_, which a constructor must have set by the time it
 * returns.
 */
#include "support/receiving_apps.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include "support/environment.hpp"
#include "support/window_manager.hpp"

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
  // Numbers from 100 up cannot collide with the child's 0 to 4. Were a pipe end itself number 3,
  // copying another descriptor onto 3 would destroy it before its own turn. The copies made for
  // the child lose the close-on-exec flag, while these originals vanish at exec, so the child does
  // not hold our ends open.
  int r = fcntl(fds[0], F_DUPFD_CLOEXEC, 100), w = fcntl(fds[1], F_DUPFD_CLOEXEC, 100);
  close(fds[0]);
  close(fds[1]);
  return {r, w};
}

// Two digits make one byte: "4869" becomes "Hi". Sent as hex, a newline in the text (0a) cannot be
// taken for the end of a report line. A last odd digit is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Ends a process group we started: the application and whatever it started.
void end_group(pid_t pid) {
  // With pid -1 the negated value would be process 1, and with 0 it would be the test's own group.
  if (pid <= 0) return;
  kill(-pid, SIGCONT);  // a stopped group would not end
  kill(-pid, SIGTERM);
  // 300 rounds of 10 ms give the leader about three seconds to end by itself before SIGKILL.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // helpers that outlived it
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid, SIGKILL);
  // SIGKILL cannot be ignored, so this wait ends, and it reaps the leader so that no zombie stays
  // behind.
  waitpid(pid, nullptr, 0);
}

pid_t spawn_group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
                  const std::vector<std::pair<int, int>>& descriptors) {
  SpawnArguments spawned(argv, extra_env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies are made in list order, so a source must not have been overwritten by an earlier
  // entry.
  for (auto [child, ours] : descriptors) posix_spawn_file_actions_adddup2(&fa, ours, child);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid. That is why callers can store the pid
  // as group_ and signal everything in it with kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // The program is looked up in PATH, and an error is returned as the result, not left in errno.
  int rc = posix_spawnp(&pid, spawned.argv()[0], &fa, &attr, spawned.argv(), spawned.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  // The caller owns the child from here and has to end and reap it with end_group().
  return pid;
}

// One of our receiver programs: "W <id>" once shown, "T <hex>" after every change of its
// text, "P <hex>" of its composition.
class ProgramReceiver final : public ReceivingApp {
 public:
  ProgramReceiver(const std::string& program, std::chrono::milliseconds busy, std::map<std::string, std::string> env) {
    auto [in_r, in_w] = high_pipe();
    auto [out_r, out_w] = high_pipe();
    // emplace() keeps an entry that is already there, so a platform the caller chose wins over
    // these defaults.
    env.emplace("QT_QPA_PLATFORM", "xcb");
    env.emplace("GDK_BACKEND", "x11");
    pid_ = spawn_group({program, "receiver", std::to_string(busy.count())}, env, {{0, in_r}, {1, out_w}});
    group_ = pid_;
    // The child has its own copies by now. If out_w stayed open here, the reader would never see
    // the end of the pipe and the destructor's join() would hang.
    close(in_r);
    close(out_w);
    to_ = in_w;
    from_ = out_r;
    // Started last, because the thread uses from_ at once and the wait below depends on the "W"
    // line it reads.
    reader_ = std::thread([this] { read_lines(); });
    // Creating a Qt application took seconds on a loaded machine.
    if (!wait_until([&] { return shown_.load(); }, 3 * kPatience)) throw std::runtime_error(program + " showed no window");
  }
  ~ProgramReceiver() override {
    // The order matters: ending the group closes the write ends of the report pipe, which makes
    // read() return 0 and the reader thread finish. from_ is closed only after the join, so its
    // number cannot be reused while the thread still reads from it.
    close(to_);
    end_group(pid_);
    reader_.join();
    close(from_);
  }
  std::string text() override {
    std::scoped_lock l(m_);
    return text_;
  }
  std::string composition() override {
    std::scoped_lock l(m_);
    return composition_;
  }
  void clear() override {
    // The command only asks; the wait ends when the program has reported an empty text, so what is
    // typed next is not wiped by a late clear.
    if (write(to_, "clear\n", 6) != 6) throw std::runtime_error("receiver: cannot write");
    if (!wait_until([&] { return text().empty(); }, kPatience)) throw std::runtime_error("receiver did not clear");
  }
  void blink_focus(bool on) override { focus_command(on ? "blink\n" : "steady\n"); }
  void drop_focus() override { focus_command("unfocus\n"); }

 private:
  void focus_command(const std::string& line) {
    // The count is taken before the command is written. Taken afterwards, it could already include
    // the answer, and the wait would look for a second one that does not come.
    const int before = blinking_changes_;
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("receiver: cannot write");
    if (!wait_until([&] { return blinking_changes_ > before; }, kPatience))
      throw std::runtime_error("receiver did not change its focus blinking");
  }

  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One read may bring several lines or half of one. Complete lines are handled and erased,
      // and a rest without its newline stays in the buffer for the next read.
      for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1)) {
        std::string_view line(buffer.data(), eol);
        if (line.starts_with("W ")) {
          // window_ is written before the atomic shown_: the constructor's thread reads it only
          // after it has seen shown_ true.
          window_ = std::stoul(std::string(line.substr(2)));
          shown_ = true;
        } else if (line == "B") {
          ++blinking_changes_;
        } else if (line.starts_with("T ")) {
          std::scoped_lock l(m_);
          text_ = unhex(line.substr(2));
        } else if (line.starts_with("P ")) {
          std::scoped_lock l(m_);
          composition_ = unhex(line.substr(2));
        }
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::atomic<bool> shown_{false};
  std::atomic<int> blinking_changes_{0};
  std::mutex m_;
  std::string text_, composition_;
};

// Xlib's default handler ends the process on an error such as BadWindow; this one lets the failed
// call just report failure.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Among the children of `under`, and theirs where a window manager put them in frames.
unsigned long titled_among_children(Display* dpy, const std::string& title, Window under, int depth = 2) {
  // Depth 2 covers the root's children and, if none matches, their children; those are searched
  // with depth 1, which goes no further. A window that vanished makes XQueryTree fail and counts
  // as having no match.
  Window root_ret, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, under, &root_ret, &parent, &children, &n)) return 0;
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), name = XInternAtom(dpy, "_NET_WM_NAME", False);
  unsigned long found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    // The length is counted in 32-bit units, so 256 reads up to 1024 bytes of title. A window
    // without the property still gives Success but a null value, hence the second test.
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
  // This level is finished first: a direct child with the title is preferred to one inside a
  // frame.
  for (unsigned i = 0; i < n && !found && depth > 1; ++i) found = titled_among_children(dpy, title, children[i], depth - 1);
  if (children) XFree(children);
  return found;
}

// The top-level window titled `title`, once viewable; 0 when none. Windows come and go
// meanwhile: their errors are ignored.
unsigned long window_titled(Display* dpy, const std::string& title) {
  // The handler belongs to the whole process, not to this connection, so the previous one is put
  // back before returning.
  auto* previous = XSetErrorHandler(ignore_x_error);
  unsigned long found = titled_among_children(dpy, title, DefaultRootWindow(dpy));
  // Errors arrive asynchronously. The round trip brings in those of the requests above while they
  // are still ignored.
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return found;
}

// Chromium showing a page with one textarea, read over the DevTools protocol on a pipe.
class ChromiumReceiver final : public ReceivingApp {
 public:
  ChromiumReceiver(std::chrono::milliseconds busy, std::map<std::string, std::string> env) {
    // The pid and a counter keep titles apart: the second receiver of process 4711 looks for
    // "receiver-4711-2" and cannot pick up the window of the first.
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
    // Chromium refuses to run as root with its sandbox on.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    // Its own temporary folders stay in the test's folder.
    env["TMPDIR"] = profile_.path().string();
    // With --remote-debugging-pipe Chromium reads commands from descriptor 3 and writes its
    // answers to 4.
    pid_ = spawn_group(argv, env,
                       {{1, null_fd()}, {2, null_fd()}, {3, cmd_r}, {4, res_w}});
    group_ = pid_;
    // Without our copy of the write end, Chromium's exit shows up in call() as a closed pipe and
    // not as a long silence.
    close(cmd_r);
    close(res_w);
    to_ = cmd_w;
    from_ = res_r;
    Display* dpy = XOpenDisplay(nullptr);
    // Its first start in a fresh profile took over a minute on two loaded cores.
    bool shown = wait_until([&] { return (window_ = window_titled(dpy, title)) != 0; }, 3 * kPatience);
    XCloseDisplay(dpy);
    if (!shown) throw std::runtime_error("chromium showed no window titled " + title);
    // Left until the window is there; the session it opens is what text(), clear() and has_focus()
    // evaluate in.
    attach();
  }
  ~ChromiumReceiver() override {
    close(to_);
    end_group(pid_);
    close(from_);
  }
  // A page loaded again lost what was typed before: said as such, not as a typing fault.
  // Its process ended (see call()) leaves a page showing a Reload button, which a typed
  // space presses.
  std::string text() override {
    // One expression fetches the text, the load count and the kind of navigation together, so they
    // describe the same moment of the page.
    auto seen = evaluate(
        "[document.getElementById('t').value, Number(sessionStorage.getItem('loads')),"
        " performance.getEntriesByType('navigation')[0].type]");
    // sessionStorage outlives a reload of its tab, so a count above 1 means that the field was
    // started afresh.
    if (seen[1].get<int>() > 1)
      throw std::runtime_error("chromium loaded the page again (" + seen[2].get<std::string>() + ") with " +
                               seen[0].get<std::string>().substr(0, 60) + "… in it");
    return seen[0].get<std::string>();
  }
  bool has_focus() override { return evaluate("document.hasFocus()").get<bool>(); }
  void clear() override {
    evaluate("document.getElementById('t').value = ''");
    if (!wait_until([&] { return text().empty(); }, kPatience)) throw std::runtime_error("textarea did not clear");
  }

 private:
  // Opened once and kept for the life of the process. Its number may well be 3 or 4, so the
  // descriptor list has to copy it to 1 and 2 before those two are replaced by the pipes.
  static int null_fd() {
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  }

  // Sends one request and reads until the answer with its id arrives, noting a crash of the page
  // on the way. Messages in both directions are JSON ended by a NUL byte. Without a session the
  // call goes to the browser itself, with one to the attached page. The caller's own thread does
  // the reading, so nothing is taken from the pipe between calls.
  nlohmann::json call(const std::string& method, nlohmann::json params, const std::string& session = {}) {
    nlohmann::json message{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string out = message.dump();
    out.push_back('\0');
    if (write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      throw std::runtime_error("devtools: cannot write");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      // The page's process gone, a call to the page would wait in vain. Ended by a signal
      // from outside, it was the machine's doing: the out-of-memory killer picks Chromium's
      // page processes first (their oom_score_adj is 300).
      if (!session.empty() && !page_ended_.is_null()) {
        const auto status = page_ended_.value("status", std::string());
        const std::string what =
            "chromium's page process ended (" + status + ", code " + std::to_string(page_ended_.value("errorCode", 0)) + ")";
        if (status == "killed" || status == "oom") throw ReceiverLost(what);
        throw std::runtime_error(what);
      }
      // buffer_ is a member because a read may end in the middle of a message or bring several;
      // what is left over is looked at first by the next round or the next call.
      for (std::size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        // The event is only remembered here. The check at the top of the loop turns it into an
        // exception, in this call if it is for the page, otherwise in the next one that is.
        if (reply.value("method", "") == "Target.targetCrashed" && reply["params"].value("targetId", "") == target_)
          page_ended_ = reply["params"];
        // A call that gave up leaves its answer to come later; with a smaller id it is skipped
        // here and not mistaken for the current one.
        if (reply.value("id", -1) != id_) continue;  // an event, or an older answer
        if (reply.contains("error")) throw std::runtime_error("devtools " + method + ": " + reply["error"].dump());
        return reply["result"];
      }
      // Waiting a second at a time lets the loop return to its checks for the deadline and a
      // crashed page even when nothing more arrives.
      pollfd fd{from_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || poll(&fd, 1, 1000) < 0)
        throw std::runtime_error("devtools: no answer to " + method);
      // A hang-up goes on to read() as well, which delivers what is left in the pipe and then 0.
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
    // Set before discovery is switched on, because call() compares the id in a crash event with
    // it.
    target_ = target;
    call("Target.setDiscoverTargets", {{"discover", true}});  // its Target.targetCrashed
    // A flat session shares the one pipe: its requests carry the session's id beside their own, as
    // call() adds it.
    session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
  }
  nlohmann::json evaluate(const std::string& expression) {
    // By value, the result comes back as JSON and not as a handle to an object in the page. An
    // expression that yields undefined has no "value" and gives null.
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    return r["result"].value("value", nlohmann::json());
  }

  static inline std::atomic<int> count_{0};
  TempDir profile_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int id_ = 0;
  std::string buffer_, session_, target_;
  nlohmann::json page_ended_;  // the page's Target.targetCrashed, if it came
};

// A loopback HTTP server of the test serving one page and taking what it posts: the page's
// latest text and focus (by its sequence number, since posts may overtake each other), and
// a long-polled command for it.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname() reads it back into the
    // same structure for port(). Bound to loopback, the server is not reachable from other
    // machines.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("page server: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    {
      std::scoped_lock l(m_);
      // Set under the lock so that a waiting request cannot test the flag and then miss the
      // notification.
      stopping_ = true;
    }
    changed_.notify_all();
    // Shutting the listener down makes the blocked accept4() fail, which ends accept_loop(). The
    // descriptor is closed only after the join, when nobody uses it.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::unique_lock l(m_);
    // The connection threads are detached but use this object. With the acceptor gone the count
    // can only fall, and the members must live until it is 0.
    changed_.wait(l, [&] { return open_ == 0; });
  }
  int port() const { return port_; }
  std::string text() {
    std::scoped_lock l(m_);
    return text_;
  }
  bool focused() {
    std::scoped_lock l(m_);
    return focus_;
  }
  // Whether the page has posted at all.
  bool loaded() {
    std::scoped_lock l(m_);
    // Numbers start at 0 and a post is taken only when its number is greater, so anything above 0
    // proves a first post.
    return seq_ > 0;
  }
  // Asks the page to empty itself; answers the number its posts give once it has.
  long clear() {
    // Requests are numbered from 1: the second queues "clear 2" and returns 2. The caller then
    // waits for cleared() to give that number, which an answer to the first request cannot do.
    long n;
    {
      std::scoped_lock l(m_);
      n = ++clears_;
      commands_.push_back("clear " + std::to_string(n));
    }
    changed_.notify_all();
    return n;
  }
  long cleared() {
    std::scoped_lock l(m_);
    return cleared_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::scoped_lock l(m_);
      if (stopping_) {
        close(c);
        return;
      }
      // Counted under the same lock as the test of stopping_ and before the thread exists, so the
      // destructor cannot overlook a connection that has just been accepted.
      ++open_;
      // A thread for each connection: a request for a command may be held for a second, and posts
      // of new text have to get through meanwhile.
      std::thread([this, c] {
        serve(c);
        close(c);
        std::scoped_lock l(m_);
        --open_;
        // Notified while the lock is held. Once the count is 0 and the lock is free, the
        // destructor may go on and destroy changed_.
        changed_.notify_all();
      }).detach();
    }
  }
  void serve(int c) {
    std::string request;
    char chunk[65536];
    std::size_t head_end;
    // The head may arrive in pieces, and the start of the body may come with it. A connection that
    // closes early is dropped without an answer.
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Two spellings of the header are looked for, and only within the head, so the same words in a
    // body do not count. Without either, the length stays 0.
    for (std::string_view header : {"Content-Length: ", "content-length: "})
      if (auto at = request.find(header); at != std::string::npos && at < head_end)
        length = std::stoul(request.substr(at + header.size()));
    // The 4 is the blank line "\r\n\r\n" between head and body.
    while (request.size() < head_end + 4 + length) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    std::string body, type = "text/plain; charset=utf-8";
    if (request.starts_with("POST /value")) {
      // Exceptions are off: text that is not JSON gives a value that is no object, which is
      // ignored and still answered.
      auto posted = nlohmann::json::parse(request.substr(head_end + 4, length), nullptr, false);
      if (posted.is_object()) {
        std::scoped_lock l(m_);
        // If post 5 is handled before post 4, the older one is dropped here, and text, focus and
        // clear number stay those of post 5. The four are replaced together under the lock.
        if (posted.value("seq", 0L) > seq_) {
          seq_ = posted.value("seq", 0L);
          text_ = posted.value("value", std::string());
          focus_ = posted.value("focus", false);
          cleared_ = posted.value("cleared", 0L);
        }
      }
    } else if (request.starts_with("GET /command")) {
      std::unique_lock l(m_);
      // The request is held until a command comes, for a second at most, and then answered with an
      // empty body. The stopping flag ends the wait early so that the destructor does not sit it
      // out.
      changed_.wait_for(l, 1s, [&] { return stopping_ || !commands_.empty(); });
      if (!commands_.empty()) body = commands_.front(), commands_.pop_front();
    } else if (request.starts_with("GET / ") || request.starts_with("GET /?")) {
      // The second form is the one with the query that hands the page its busy time and title.
      // Other paths fall through to an empty answer.
      body = page_;
      type = "text/html; charset=utf-8";
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    // The browser may have closed the connection already; without the flag, SIGPIPE would end the
    // test's process.
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::string page_;
  int listener_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int open_ = 0;
  long seq_ = 0, clears_ = 0, cleared_ = 0;
  std::string text_;
  bool focus_ = false;
  std::list<std::string> commands_;
};

// A file that cannot be opened reads as empty, which loads() relies on for processes that end
// while it looks at them.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Firefox ESR showing a page with one textarea, in a private profile; the page posts its
// text to a loopback server of the test.
class FirefoxReceiver final : public ReceivingApp {
 public:
  // The server is a member initialised before this body runs, so it already listens when its port
  // is put into Firefox's address.
  FirefoxReceiver(std::chrono::milliseconds busy, std::map<std::string, std::string> env)
      : server_(file_text(std::filesystem::path(MIROVANE_RECEIVER_DIR) / "firefox_textarea.html")) {
    const std::string title = "receiver-" + std::to_string(getpid()) + "-" + std::to_string(++count_);
    const auto profile = dir_.path() / "profile";
    std::filesystem::create_directories(profile);
    // No first-run pages, updates, telemetry, session restore or background requests.
    std::ofstream(profile / "user.js") << R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.startup.page", 0);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.sessionstore.max_resumed_crashes", -1);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("browser.tabs.warnOnClose", false);
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("app.normandy.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("extensions.autoDisableScopes", 15);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.ping-centre.telemetry", false);
user_pref("dom.min_background_timeout_value", 4);
)";
    std::vector<std::string> argv{"firefox-esr", "-profile", profile.string(), "-no-remote", "-new-instance",
                                  "http://127.0.0.1:" + std::to_string(server_.port()) + "/?busy=" +
                                      std::to_string(busy.count()) + "&title=" + title};
    // Its output goes to a log in its folder.
    const int log = open((dir_.path() / "firefox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    env["TMPDIR"] = dir_.path().string();
    env["MOZ_CRASHREPORTER_DISABLE"] = "1";
    pid_ = spawn_group(argv, env, {{1, log}, {2, log}});
    // The child writes through its own copies, and ours is of no further use.
    close(log);
    group_ = pid_;
    Display* dpy = XOpenDisplay(nullptr);
    // Both are needed: the window for the focus, and a first post because text and focus are known
    // from posts alone. Firefox adds its own name to the page's title, so the whole string is
    // compared.
    bool shown = wait_until(
        [&] { return (window_ = window_titled(dpy, title + " \u2014 Mozilla Firefox")) != 0 && server_.loaded(); },
        3 * kPatience);
    XCloseDisplay(dpy);
    if (!shown) throw std::runtime_error("firefox showed no window titled " + title);
  }
  // Firefox is ended first. The members then go in reverse order: the server waits for its open
  // connections, and after it the folder with the profile is removed.
  ~FirefoxReceiver() override { end_group(pid_); }
  std::string text() override { return server_.text(); }
  bool has_focus() override { return server_.focused(); }
  // Waits for the page to say it obeyed: a clear still on its way would empty what is
  // typed next.
  void clear() override {
    const long n = server_.clear();
    if (!wait_until([&] { return server_.cleared() == n && text().empty(); }, kPatience))
      throw std::runtime_error("textarea did not clear");
  }

 private:
  static inline std::atomic<int> count_{0};
  TempDir dir_;
  PageServer server_;
  pid_t pid_ = -1;
};

// A program reading its terminal raw inside xterm (UTF-8), reporting through FIFOs.
class TerminalReceiver final : public ReceivingApp {
 public:
  TerminalReceiver(std::chrono::milliseconds busy, const std::map<std::string, std::string>& env) {
    // The program's standard input and output are the terminal itself, so its reports and commands
    // need ways of their own.
    const auto out = dir_.path() / "out", in = dir_.path() / "in";
    if (mkfifo(out.c_str(), 0600) != 0 || mkfifo(in.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    pid_ = spawn_group({"xterm", "-u8", "-title", "receiver-" + std::to_string(getpid()), "-e",
                        MIROVANE_RECEIVER_DIR "/receiver_tty", out.string(), in.string(), std::to_string(busy.count())},
                       env, {});
    group_ = pid_;
    // Both block until the program opens its ends; it opens its command FIFO for reading
    // and writing, so ours is open once it has started.
    from_ = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    to_ = open(in.c_str(), O_WRONLY | O_CLOEXEC);
    if (from_ < 0 || to_ < 0) throw std::runtime_error("the terminal's program did not start");
    reader_ = std::thread([this] { read_lines(); });
    if (!wait_until([&] { return shown_.load(); }, 3 * kPatience)) throw std::runtime_error("xterm showed no window");
  }
  ~TerminalReceiver() override {
    // The reader finishes when the last writer of the report FIFO is gone, which the end of the
    // terminal brings about. Hence the group is ended before the join, and from_ is closed after
    // it.
    end_group(pid_);
    close(to_);
    reader_.join();
    close(from_);
  }
  std::string text() override {
    std::scoped_lock l(m_);
    return text_;
  }
  // A window manager mapping the terminal may take the focus after it was given: it holds
  // once the server names our window (or one inside it) as focused.
  bool has_focus() override {
    Display* dpy = XOpenDisplay(nullptr);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    bool inside = false;
    // Climbs from the focused window towards the root. If the focus is on the text widget inside
    // window_, the first step does not match and the second does. The climb ends at the root's
    // child, so a focus in another application gives false.
    for (Window w = focus; w != None && !inside;) {
      inside = w == window_;
      Window root_ret, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root_ret, &parent, &children, &n)) break;
      if (children) XFree(children);
      w = parent == root_ret ? None : parent;
    }
    XCloseDisplay(dpy);
    return inside;
  }
  void clear() override {
    if (write(to_, "clear\n", 6) != 6) throw std::runtime_error("terminal: cannot write");
    if (!wait_until([&] { return text().empty(); }, kPatience)) throw std::runtime_error("terminal did not clear");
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
          // Translated before shown_ is set, so the constructor never goes on with the inner
          // widget's id.
          window_ = top_level(std::stoul(std::string(line.substr(2))));
          shown_ = true;
        } else if (line.starts_with("T ")) {
          std::scoped_lock l(m_);
          text_ = unhex(line.substr(2));
        }
      }
    }
  }
  // The terminal names its text widget's window: the focus goes to its top-level one, the
  // window the terminal itself names its class on. A window manager's frame around it may
  // already be there while the manager has not yet marked it managed (WM_STATE): walking
  // up to the root's child then finds the frame, and the focus given to that goes to the
  // manager's windows, never to the terminal.
  static unsigned long top_level(unsigned long window) {
    // Suppose widget B lies in terminal window A, and A in frame F. B has no class, so the walk
    // moves to A; A has one and is returned, and F is not reached. Without a frame A's parent is
    // the root, which ends the walk at A too.
    Display* dpy = XOpenDisplay(nullptr);
    Window w = window, root = DefaultRootWindow(dpy);
    for (;;) {
      Window root_ret, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root_ret, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root || parent == None) break;
      Atom type;
      int format;
      unsigned long items = 0, after;
      unsigned char* value = nullptr;
      // Only the presence of the property matters, so a few bytes of it are enough and their
      // content is not looked at.
      bool has_class = XGetWindowProperty(dpy, w, XA_WM_CLASS, 0, 2, False, AnyPropertyType, &type, &format, &items,
                                          &after, &value) == Success && value;
      if (value) XFree(value);
      if (has_class) break;
      w = parent;
    }
    XCloseDisplay(dpy);
    return w;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::atomic<bool> shown_{false};
  std::mutex m_;
  std::string text_;
};

}  // namespace

const char* app_name(AppKind kind) {
  switch (kind) {
    case AppKind::Gtk: return "gtk";
    case AppKind::Qt: return "qt";
    case AppKind::Chromium: return "chromium";
    case AppKind::Firefox: return "firefox";
    case AppKind::Xterm: return "xterm";
    case AppKind::Gtk4: return "gtk4";
  }
  // Reached only by a value that none of the cases names.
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
    case AppKind::Firefox: app = std::make_unique<FirefoxReceiver>(busy, env); break;
    case AppKind::Xterm: app = std::make_unique<TerminalReceiver>(busy, env); break;
  }
  // The constructors return with the window known, and focus() needs that as well as the finished
  // object, since it calls the virtual has_focus(). If it throws, the unique_ptr destroys the
  // receiver, which ends the program.
  app->focus();
  return app;
}

// ProgramReceiver overrides this and drop_focus(); the receivers for the browsers and xterm do not
// and end up here.
void ReceivingApp::blink_focus(bool) { throw std::logic_error("this receiver cannot blink its focus"); }
void ReceivingApp::drop_focus() { throw std::logic_error("this receiver cannot drop its focus"); }

void ReceivingApp::focus() {
  Display* dpy = XOpenDisplay(nullptr);
  // The X server answers a focus request for a window that is not viewable with an error, which
  // would end the process through Xlib's default handler.
  bool viewable = wait_until(
      [&] {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, window_, &a) && a.map_state == IsViewable;
      },
      kPatience);
  // An application still starting may move the focus itself: give it again until it holds.
  // A window manager is asked to activate it, as a click on it would.
  const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  // Asked once before the loop; without a window manager nobody would act on the message, and
  // setting the focus directly has to do.
  const bool managed = !window_manager_name().empty();
  bool focused = viewable && wait_until(
                                 [&] {
                                   if (managed) {
                                     XEvent e{};
                                     e.xclient.type = ClientMessage;
                                     e.xclient.window = window_;
                                     e.xclient.message_type = active;
                                     e.xclient.format = 32;
                                     e.xclient.data.l[0] = 2;  // from a pager: honoured at once
                                     XSendEvent(dpy, DefaultRootWindow(dpy), False,
                                                SubstructureRedirectMask | SubstructureNotifyMask, &e);
                                   }
                                   XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
                                   // has_focus() asks by other routes, for example a second
                                   // connection or the page, so the requests sent here must have
                                   // reached the server first.
                                   XSync(dpy, False);
                                   return has_focus();
                                 },
                                 kPatience);
  // Closed before either exception is thrown, so a failure does not leave the connection open.
  XCloseDisplay(dpy);
  if (!viewable) throw std::runtime_error("the receiver's window never became viewable");
  if (!focused) throw std::runtime_error("the receiver never took the focus");
}

// Returns when the text is the expected one or has stopped changing, and does not say which: the
// caller compares the result. With a quiet time of 2 s, a change 1.5 s after the start moves the
// end to 3.5 s. kPatience * 5 bounds the whole wait.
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
  // Read afresh, so characters that came in after the match, such as a doubled last one, can still
  // show.
  return text();
}

bool ReceivingApp::loads(const std::string& name) const {
  // With the error code, a /proc that cannot be opened gives an empty loop and the answer false,
  // not an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only the entries named by a number are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process group is the fifth field, after the parenthesised name.
    std::string stat = file_text(entry.path() / "stat");
    // The name may contain spaces and parentheses itself, as in "42 (a) b) S 1 40", so the last
    // one closes it. After it come the state, the parent and the group, here S, 1 and 40.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int parent = 0, group = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &parent, &group) != 3 || group != group_)
      continue;
    // One line for each mapping, with the file's path at its end. The name is looked for anywhere
    // in the line, so a part of a file name matches too.
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

void ReceivingApp::stop_reading() {
  // Signals the whole group, so helper processes stop as well. The guard keeps an unset group from
  // turning into a signal to others. A receiver stopped like this can still be destroyed, since
  // end_group() continues it first.
  if (group_ > 0) kill(-group_, SIGSTOP);
}

void ReceivingApp::go_on() {
  if (group_ > 0) kill(-group_, SIGCONT);
}

std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "the same";
  // Finds the first byte that differs, then steps back to the start of its character. For "é" (C3
  // A9) against "è" (C3 A8) that is byte 1; A8 is a continuation byte, so the result is 0 and the
  // excerpts begin with whole letters. When the wanted text is the shorter one, the index is its
  // length, where a string gives a NUL, and it stays there.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  while (i > 0 && (static_cast<unsigned char>(want[i]) & 0xC0) == 0x80) --i;
  // The excerpts are limited to 24 bytes each; the two totals show whether text is missing or in
  // excess.
  return "they part at byte " + std::to_string(i) + ": got \"" + got.substr(i, 24) + "\", wanted \"" +
         want.substr(i, 24) + "\" (" + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes)";
}

}  // namespace mirovane::test
