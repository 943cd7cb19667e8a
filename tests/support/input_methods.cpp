#include "support/input_methods.hpp"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <atomic>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirovane::test {
namespace {

using namespace std::chrono_literals;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Debian's own interpreter first: the engines written in Python need its modules.
std::string debian_path() {
  const char* path = std::getenv("PATH");
  return std::string("/usr/bin:/bin") + (path ? std::string(":") + path : std::string());
}

// Ends the process group led by `leader`, the leader's children included.
void end_group(ChildProcess& leader) {
  if (leader.pid() <= 0) return;
  const int group = leader.pid();
  kill(-group, SIGTERM);
  leader.wait_for(3s);
  kill(-group, SIGKILL);
  leader.terminate();
}

// Where a process that does not answer waits: its state and kernel wait channel.
std::string process_state(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = file_text(proc + "/stat");
  const auto close_paren = stat.rfind(')');
  const std::string state = close_paren == std::string::npos ? "?" : stat.substr(close_paren + 2, 1);
  return state + " in " + trimmed_line(file_text(proc + "/wchan"));
}

}  // namespace

bool xim_server_listed(std::string_view name) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  bool listed = false;
  Atom type;
  int format;
  unsigned long items = 0, after;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "XIM_SERVERS", False), 0, 64, False, XA_ATOM,
                         &type, &format, &items, &after, &value) == Success &&
      value) {
    auto* atoms = reinterpret_cast<Atom*>(value);
    for (unsigned long i = 0; i < items && !listed; ++i)
      if (char* atom = XGetAtomName(dpy, atoms[i])) {
        listed = name == atom;
        XFree(atom);
      }
    XFree(value);
  }
  XCloseDisplay(dpy);
  return listed;
}

IbusDaemon::IbusDaemon(const std::string& engine, const std::vector<ImSetting>& settings) {
  // The daemon and its engines keep their settings in a file of the test's home, where
  // `gsettings` writes them: no settings service is needed on the bus.
  env_.set("GSETTINGS_BACKEND", "keyfile");
  for (const auto& s : settings) {
    auto set = ChildProcess::spawn({"gsettings", "set", s.schema, s.key, s.value}, {{"PATH", debian_path()}});
    if (set.wait_for(10s) != 0) throw std::runtime_error("gsettings set " + s.schema + " " + s.key + " failed");
  }
  // `setsid` makes the daemon lead a process group of its own (it is not one's leader
  // when started), so that its engines and servers end with it.
  auto env = receiver_env();
  env["PATH"] = debian_path();
  daemon_ = ChildProcess::spawn({"setsid", "ibus-daemon", "--replace", "--panel=disable"}, env,
                                (logs_.path() / "daemon.out").string(), (logs_.path() / "daemon.err").string());
  if (!wait_until([&] { return !run_ibus({"list-engine"}).empty(); }, kPatience))
    throw std::runtime_error("ibus-daemon did not answer: " + file_text(logs_.path() / "daemon.err"));
  start_xim_server(env);
  set_engine(engine);
  if (!wait_for_engine(engine))
    throw std::runtime_error("ibus never used the engine " + engine + ": " + file_text(logs_.path() / "daemon.err"));
}

// The daemon's own --xim starts the server with its output thrown away, so one that never
// registered left no word of why. It is started here instead, with what it prints kept.
// On a starved display it spends most of a minute before it registers, waiting on the X
// server's answers (seen: 40 to 60 s, and past the minute this rig once allowed), so it is
// given as long as it runs; one that ends first is started again.
void IbusDaemon::start_xim_server(const std::map<std::string, std::string>& env) {
  std::string said;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto err = logs_.path() / ("xim-" + std::to_string(attempt) + ".err");
    xim_ = ChildProcess::spawn({"/usr/libexec/ibus-x11"}, env, "/dev/null", err.string());
    if (wait_until([&] { return xim_server_listed("@server=ibus") || !xim_.running(); }, 2 * kPatience) &&
        xim_server_listed("@server=ibus"))
      return;
    const auto status = xim_.wait_for(0s);
    const std::string why = "ibus-x11 (try " + std::to_string(attempt) + ", " +
                            (status ? "ended with " + std::to_string(*status)
                                    : "running, state " + process_state(xim_.pid())) +
                            "): " + file_text(err);
    std::cerr << "ibus's XIM server did not show: " << why << "\n";
    said += "\n" + why;
    if (!status) break;
  }
  throw std::runtime_error("ibus's XIM server never showed on the display:" + said);
}

IbusDaemon::~IbusDaemon() {
  end_group(monitor_);
  xim_.terminate();
  end_group(daemon_);
}

std::map<std::string, std::string> IbusDaemon::receiver_env() {
  return {{"GTK_IM_MODULE", "ibus"}, {"QT_IM_MODULE", "ibus"}, {"XMODIFIERS", "@im=ibus"}};
}

std::string IbusDaemon::run_ibus(const std::vector<std::string>& args) const {
  static std::atomic<int> runs{0};
  const auto out = logs_.path() / ("ibus-" + std::to_string(++runs) + ".out");
  std::vector<std::string> argv{"ibus"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = ChildProcess::spawn(argv, {}, out.string(), "/dev/null");
  if (p.wait_for(20s) != 0) return {};
  std::string text = file_text(out);
  std::filesystem::remove(out);
  return text;
}

std::string IbusDaemon::address() const { return trimmed_line(run_ibus({"address"})); }

std::string IbusDaemon::engine() const { return trimmed_line(run_ibus({"engine"})); }

void IbusDaemon::set_engine(const std::string& name) const { (void)run_ibus({"engine", name}); }

bool IbusDaemon::wait_for_engine(const std::string& name) const {
  return wait_until([&] { return engine() == name; }, kPatience);
}

void IbusDaemon::begin_watch() {
  end_group(monitor_);
  const auto out = logs_.path() / "monitor.out";
  monitor_ = ChildProcess::spawn({"setsid", "dbus-monitor", "--address", address()}, {}, out.string(), "/dev/null");
  // It listens once it sees our own calls.
  if (!wait_until(
          [&] {
            (void)engine();
            return file_text(out).find("GlobalEngine") != std::string::npos;
          },
          kPatience))
    throw std::runtime_error("dbus-monitor never listened on the ibus bus");
}

bool IbusDaemon::wait_for_focused_context() const {
  return wait_until(
      [&] {
        const std::string seen = watched();
        // A client's call: the daemon's own context never gets one.
        for (std::size_t at = 0; (at = seen.find("interface=org.freedesktop.IBus.InputContext; member=FocusIn", at)) !=
                                 std::string::npos;
             ++at) {
          const auto line = seen.rfind('\n', at);
          if (seen.compare(line == std::string::npos ? 0 : line + 1, 12, "method call ") == 0) return true;
        }
        return false;
      },
      kPatience);
}

std::string IbusDaemon::watched() const { return file_text(logs_.path() / "monitor.out"); }

bool loads_module(int pid, std::string_view module) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1) == module) return true;
  }
  return false;
}

}  // namespace mirovane::test
