// Start-up of the client against its floor, a bare WebKitGTK window (bench_startup_floor),
// run alternately under a private Xvfb and session bus so that both meet the same load:
//   - exec to the first frame of the window with content, read from the X server;
//   - CPU (user + sys) over the first 4 s, of the program's own process and of its whole
//     tree (with WebKit's web and network processes);
//   - peak RSS of the largest process over the first 4 s;
// each with a warm profile (median of --pairs) and a fresh one (median of --fresh), then
// where the client's time goes from main to the first frame (its start-up marks).
// Both sign-in starts a user meets are measured against the same floor: the client's
// server answers (the loopback test back end, as a user's client talks to its server), and
// it is out of reach (the client's own shipped address, which no network here reaches).
// Then the memory both hold once settled (median of --memory pairs, 0 for none): RSS and
// PSS of the whole process tree 30 s after start, the client signed in with its dashboard
// shown, the floor with its page.
//   bench_startup [--pairs N] [--fresh N] [--memory N] [--variants] [--no-backend | --backend-only]
//                 [--callgrind DIR [--callgrind-seconds N]]
//                 [--client PATH] [--floor PATH] [--client-env NAME=VALUE]...
// --no-backend measures only the start with the server out of reach, --backend-only only
// the one with it answering.
// --callgrind writes, in place of the timed runs, the client's instruction counts for one
// start of each condition (callgrind_annotate reads them): counts do not change with the
// machine's load, times do.
// --variants also runs the floor with the web view's rendering settings changed;
// --client-env starts the client with a variable set (WEBKIT_DISABLE_DMABUF_RENDERER=0).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/environment.hpp"
#include "support/private_desktop.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = mirovane::json;
using namespace std::chrono_literals;
using mirovane::bench::load_average;
using mirovane::bench::median;
using mirovane::bench::monotonic_ms;
using mirovane::test::ChildProcess;
using mirovane::test::TempDir;

constexpr double kWindowSeconds = 4.0;  // the span CPU and peak RSS cover
constexpr double kGiveUpSeconds = 30.0;
constexpr double kSettledSeconds = 30.0;  // when the resident memory is read
constexpr double kIdleSeconds = 10.0;     // then the CPU of an idle program is summed over this

// Empty when the file cannot be read, as when the process under /proc has just ended.
std::string read_text(const fs::path& p) {
  try {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

// ---- processes -------------------------------------------------------------------

struct ProcStat {
  int ppid = 0;
  double cpu_ms = 0, sys_ms = 0;
};

std::optional<ProcStat> proc_stat(int pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  static const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  return ProcStat{std::stoi(f[1]), (std::stod(f[11]) + std::stod(f[12])) * tick_ms, std::stod(f[12]) * tick_ms};
}

long peak_rss_kb(int pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// CPU of each live thread of one process, summed by thread name; what threads that have
// ended used is the rest of the process's own figure.
std::map<std::string, double> thread_cpu(int pid) {
  std::map<std::string, double> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (auto& e : fs::directory_iterator(tasks, ec)) {
    const std::string text = read_text(e.path() / "stat");
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    if (f.size() < 13) continue;
    static const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    out[text.substr(open + 1, close - open - 1)] += (std::stod(f[11]) + std::stod(f[12])) * tick_ms;
  }
  return out;
}

std::string proc_name(int pid) {
  std::string s = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The process and all its descendants alive now.
std::vector<int> process_tree(int root) {
  std::map<int, int> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto st = proc_stat(std::stoi(name))) parent[std::stoi(name)] = st->ppid;
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto& [pid, pp] : parent)
      if (pp == tree[i]) tree.push_back(pid);
  return tree;
}

// ---- the X server's view of the window --------------------------------------------

struct XView {
  Display* display = nullptr;
  Atom wm_pid = None;
};

std::optional<int> window_pid(const XView& s, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(s.display, w, s.wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::optional<int> pid;
  if (count == 1 && format == 32) pid = int(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

struct Box {
  int x, y, width, height;
};

// The mapped top-level window of one of the pids, larger than a helper window.
std::optional<Box> find_window(const XView& s, const std::vector<int>& pids) {
  Window root = DefaultRootWindow(s.display), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(s.display, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Box> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(s.display, children[i], &a) || a.map_state != IsViewable || a.width < 200) continue;
    auto pid = window_pid(s, children[i]);
    if (pid && std::find(pids.begin(), pids.end(), *pid) != pids.end()) found = Box{a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

// A frame has content when it is not one colour: a blank web view paints a uniform
// background; the loading text, a form or the floor's heading do not.
// Keeps the frame that counted, for a look at what "content" was (BENCH_STARTUP_SHOTS).
void write_ppm(XImage* img, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << img->width << " " << img->height << "\n255\n";
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
      out.write(rgb, 3);
    }
}

// A few dozen pixels of text are enough: the loading screen shows one short line.
constexpr int kContentPixels = 12;

bool has_content(const XView& s, const Box& b, const std::optional<fs::path>& shot) {
  // A WebKitGTK window reads blank through its own id under Xvfb: read the root instead.
  XImage* img = XGetImage(s.display, DefaultRootWindow(s.display), b.x, b.y, unsigned(b.width), unsigned(b.height),
                          AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long background = XGetPixel(img, b.width / 2, 2);
  int differing = 0;
  for (int y = 0; y < b.height && differing < kContentPixels; y += 2)
    for (int x = 0; x < b.width && differing < kContentPixels; x += 2)
      if (XGetPixel(img, x, y) != background) ++differing;
  const bool content = differing >= kContentPixels;
  if (content && shot) write_ppm(img, *shot);
  XDestroyImage(img);
  return content;
}

// ---- one start ---------------------------------------------------------------------

struct Mark {
  std::string step;
  double ms;  // after exec
};

struct Run {
  bool ok = false;
  double first_content_ms = 0, window_ms = 0, cpu_ms = 0, own_cpu_ms = 0, own_sys_ms = 0;
  long peak_rss_kb = 0;
  std::string peak_process;
  std::map<std::string, double> thread_cpu_ms;  // the program's own threads at 4 s, by name
  std::vector<Mark> marks;
  std::string error;
};

std::vector<Mark> read_marks(const fs::path& log, double exec_ms) {
  std::vector<Mark> marks;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("] startup: ");
    auto mono = line.find("(monotonic ");
    if (at == std::string::npos || mono == std::string::npos) continue;
    std::string rest = line.substr(at + 11);
    std::string step = rest.substr(0, rest.rfind(": "));
    marks.push_back({step, std::atof(line.c_str() + mono + 11) - exec_ms});
  }
  return marks;
}

struct Profile;

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::function<void(const Profile&)> prepare;  // files a new profile starts with
};

struct Profile {
  TempDir dir;
  Profile() {
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(dir.path() / sub);
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  }
  std::map<std::string, std::string> env() const {
    const auto& p = dir.path();
    return {{"HOME", p / "home"},           {"XDG_DATA_HOME", p / "data"},     {"XDG_CONFIG_HOME", p / "config"},
            {"XDG_CACHE_HOME", p / "cache"}, {"XDG_RUNTIME_DIR", p / "runtime"}};
  }
  // The client's files in the profile, as the client finds them under XDG_DATA_HOME.
  fs::path client_data() const { return dir.path() / "data" / "com.mirovane.client"; }
};

// The client's server is the loopback back end; a signed-in profile also holds a sign-in
// far from expiry and a finished first run, so the client opens on its dashboard.
void point_at(const Profile& profile, const mirovane::test::FakeBackend& backend, bool signed_in) {
  fs::create_directories(profile.client_data());
  json::Json settings{{"server_url", backend.address()}};
  if (signed_in) settings["onboarding_completed"] = true;
  std::ofstream(profile.client_data() / "settings.json") << json::dump(settings);
  if (!signed_in) return;
  const fs::path auth = profile.client_data() / "auth.json";
  std::ofstream(auth) << json::dump(json::Json{{"access_token", mirovane::test::make_jwt({{"exp", 4102444800}})},
                                               {"refresh_token", "bench-refresh"},
                                               {"email", "demo@mirovane.test"}});
  fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
}

Run start_once(const XView& screen, const Program& prog, const Profile& profile, const fs::path& log) {
  std::optional<fs::path> shot;
  if (const char* dir = std::getenv("BENCH_STARTUP_SHOTS")) shot = fs::path(dir) / (log.stem().string() + ".ppm");
  auto env = profile.env();
  env.insert(prog.env.begin(), prog.env.end());
  Run run;
  const double exec_ms = monotonic_ms();
  ChildProcess child = ChildProcess::spawn(prog.argv, env, "", log.string());
  std::set<int> seen;
  std::map<int, long> hwm;
  std::map<int, double> cpu, sys;
  bool measured_window = false, content = false;
  for (;;) {
    const double t = monotonic_ms() - exec_ms;
    if (!child.running()) {
      run.error = prog.name + " exited early: " + read_text(log).substr(0, 2000);
      return run;
    }
    auto tree = process_tree(child.pid());
    if (t <= kWindowSeconds * 1e3) {
      for (int pid : tree) {
        seen.insert(pid);
        hwm[pid] = std::max(hwm[pid], peak_rss_kb(pid));
        if (auto st = proc_stat(pid)) cpu[pid] = st->cpu_ms, sys[pid] = st->sys_ms;
      }
    } else if (!measured_window) {
      measured_window = true;
      run.thread_cpu_ms = thread_cpu(child.pid());
    }
    if (!content) {
      if (auto box = find_window(screen, tree)) {
        if (run.window_ms == 0) run.window_ms = t;
        if (has_content(screen, *box, shot)) {
          content = true;
          run.first_content_ms = monotonic_ms() - exec_ms;
        }
      }
    }
    if (content && measured_window) break;
    if (t > kGiveUpSeconds * 1e3) {
      run.error = prog.name + " showed no content within " + std::to_string(int(kGiveUpSeconds)) + " s";
      return run;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (auto& [pid, c] : cpu) run.cpu_ms += c;
  run.own_cpu_ms = cpu[child.pid()];
  run.own_sys_ms = sys[child.pid()];
  for (auto& [pid, kb] : hwm)
    if (kb > run.peak_rss_kb) {
      run.peak_rss_kb = kb;
      run.peak_process = proc_name(pid);
    }
  auto rest = process_tree(child.pid());
  child.terminate();
  for (int pid : rest)
    if (pid != child.pid()) kill(pid, SIGKILL);
  run.marks = read_marks(log, exec_ms);
  run.ok = true;
  return run;
}

// ---- memory once settled ---------------------------------------------------------

struct Resident {
  double rss_mb = 0, pss_mb = 0;
};

// The kernel's sums over the process's mappings. PSS shares each shared page out among
// the processes that map it, so a sum over a tree counts the page once; RSS counts it in
// every process, as a task manager shows it.
Resident resident(int pid) {
  Resident r;
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) r.rss_mb = double(std::atol(line.c_str() + 4)) / 1024;
    else if (line.rfind("Pss:", 0) == 0) r.pss_mb = double(std::atol(line.c_str() + 4)) / 1024;
  }
  return r;
}

struct Settled {
  Resident total;
  std::map<std::string, Resident> by_name;  // processes of one name summed
  double idle_cpu_ms = 0;                   // the whole tree over kIdleSeconds after that
  std::map<std::string, double> idle_by_name;
};

// CPU of every thread of the tree now, by thread id, with its process's name. The
// scheduler's own sum in nanoseconds: an idle program's few milliseconds are below the
// clock ticks /proc/PID/stat counts in.
std::map<int, std::pair<std::string, double>> tree_cpu(int root) {
  std::map<int, std::pair<std::string, double>> out;
  for (int pid : process_tree(root)) {
    const std::string name = proc_name(pid);
    std::error_code ec;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::istringstream in(read_text(task.path() / "schedstat"));
      double ns = 0;
      if (in >> ns) out[std::stoi(task.path().filename().string())] = {name, ns / 1e6};
    }
  }
  return out;
}

// Starts the program, lets it run kSettledSeconds and reads the memory of its whole tree.
// `shown` says, at that moment, why what the program shows is not what is measured
// (empty when it is), so a figure never stands for a screen that did not come.
Settled settle_once(const XView& screen, const Program& prog, const Profile& profile, const fs::path& log,
                    const std::function<std::string()>& shown) {
  std::optional<fs::path> shot;
  if (const char* dir = std::getenv("BENCH_STARTUP_SHOTS")) shot = fs::path(dir) / (log.stem().string() + ".ppm");
  auto env = profile.env();
  env.insert(prog.env.begin(), prog.env.end());
  const double exec_ms = monotonic_ms();
  ChildProcess child = ChildProcess::spawn(prog.argv, env, "", log.string());
  auto end_all = [&] {
    auto rest = process_tree(child.pid());
    child.terminate();
    for (int pid : rest)
      if (pid != child.pid()) kill(pid, SIGKILL);
  };
  while (monotonic_ms() - exec_ms < kSettledSeconds * 1e3) {
    if (!child.running()) throw std::runtime_error(prog.name + " exited early: " + read_text(log).substr(0, 2000));
    std::this_thread::sleep_for(100ms);
  }
  Settled out;
  const auto tree = process_tree(child.pid());
  for (int pid : tree) {
    const Resident r = resident(pid);
    out.total.rss_mb += r.rss_mb;
    out.total.pss_mb += r.pss_mb;
    auto& named = out.by_name[proc_name(pid)];
    named.rss_mb += r.rss_mb;
    named.pss_mb += r.pss_mb;
  }
  // Idle: what the tree uses while nobody does anything, once start-up is long over. A
  // thread that ends meanwhile is left out; one that starts counts whole.
  const auto before = tree_cpu(child.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(int(kIdleSeconds * 1e3)));
  for (const auto& [tid, now] : tree_cpu(child.pid())) {
    auto was = before.find(tid);
    const double used = now.second - (was == before.end() ? 0.0 : was->second.second);
    out.idle_cpu_ms += used;
    out.idle_by_name[now.first] += used;
  }
  auto box = find_window(screen, tree);
  std::string why = !box ? "no window" : !has_content(screen, *box, shot) ? "a blank window" : shown();
  end_all();
  if (!why.empty()) throw std::runtime_error(prog.name + " after " + std::to_string(int(kSettledSeconds)) + " s: " + why +
                                             "\n" + read_text(log).substr(0, 2000));
  return out;
}

void print_settled(const std::vector<Settled>& client, const std::vector<Settled>& floor, std::string& verdict) {
  auto med = [](const std::vector<Settled>& runs, auto f) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(f(r));
    return median(v);
  };
  std::printf("resident memory of all processes %d s after start, then their CPU over %d s (median of %zu pairs; client signed in, dashboard shown)\n",
              int(kSettledSeconds), int(kIdleSeconds), client.size());
  const double c_rss = med(client, [](auto& r) { return r.total.rss_mb; });
  const double f_rss = med(floor, [](auto& r) { return r.total.rss_mb; });
  const double c_pss = med(client, [](auto& r) { return r.total.pss_mb; });
  const double f_pss = med(floor, [](auto& r) { return r.total.pss_mb; });
  const double goal = 1.1;
  std::printf("  %-44s client %8.0f MB  floor %8.0f MB  ratio %.2f (goal <= %.1f)%s\n", "RSS, sum over the processes", c_rss,
              f_rss, c_rss / f_rss, goal, c_rss / f_rss <= goal ? "" : "  OVER");
  std::printf("  %-44s client %8.0f MB  floor %8.0f MB  ratio %.2f\n", "PSS, sum over the processes", c_pss, f_pss,
              c_pss / f_pss);
  if (c_rss / f_rss > goal) verdict += " settled memory:RSS of all processes;";
  auto by_name = [&](const char* who, const std::vector<Settled>& runs) {
    std::printf("  %s by process (RSS / PSS MB):", who);
    for (const auto& [name, first] : runs.front().by_name)
      std::printf("  %s %.0f / %.0f", name.c_str(), med(runs, [&](auto& r) { return r.by_name.count(name) ? r.by_name.at(name).rss_mb : 0.0; }),
                  med(runs, [&](auto& r) { return r.by_name.count(name) ? r.by_name.at(name).pss_mb : 0.0; }));
    std::printf("\n");
  };
  by_name("client", client);
  by_name("floor ", floor);
  const double c_idle = med(client, [](auto& r) { return r.idle_cpu_ms; });
  const double goal_ms = 10;
  std::printf("  %-44s client %8.0f ms  floor %8.0f ms  (goal for the client < %.0f ms)%s\n",
              "idle CPU of all processes, 10 s after 30 s", c_idle, med(floor, [](auto& r) { return r.idle_cpu_ms; }),
              goal_ms, c_idle < goal_ms ? "" : "  OVER");
  if (c_idle >= goal_ms) verdict += " idle CPU of all processes;";
  std::printf("  client idle CPU by process (ms):");
  for (const auto& [name, ms] : client.front().idle_by_name)
    std::printf("  %s %.0f", name.c_str(), med(client, [&](auto& r) { return r.idle_by_name.count(name) ? r.idle_by_name.at(name) : 0.0; }));
  std::printf("\n");
}

// ---- figures -------------------------------------------------------------------

template <class F> double median_of(const std::vector<Run>& runs, F f) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(f(r));
  return median(v);
}

struct Pairs {
  std::vector<Run> client, floor;
};

// Without a verdict the ratios only inform: no goal is judged on them.
void print_ratios(const char* title, const Pairs& p, std::string* verdict) {
  auto line = [&](const char* what, double c, double f, const char* unit, double goal) {
    const double ratio = f > 0 ? c / f : 0;
    if (!verdict) {
      std::printf("  %-44s client %8.0f %s  floor %8.0f %s  ratio %.2f\n", what, c, unit, f, unit, ratio);
      return;
    }
    std::printf("  %-44s client %8.0f %s  floor %8.0f %s  ratio %.2f (goal <= %.1f)%s\n", what, c, unit, f, unit, ratio,
                goal, ratio <= goal ? "" : "  OVER");
    if (ratio > goal) *verdict += std::string(" ") + title + ":" + what + ";";
  };
  std::printf("%s (median of %zu pairs)\n", title, p.client.size());
  line("exec to first frame with content", median_of(p.client, [](auto& r) { return r.first_content_ms; }),
       median_of(p.floor, [](auto& r) { return r.first_content_ms; }), "ms", 1.2);
  line("CPU of the program's own process, first 4 s", median_of(p.client, [](auto& r) { return r.own_cpu_ms; }),
       median_of(p.floor, [](auto& r) { return r.own_cpu_ms; }), "ms", 1.2);
  line("CPU of the whole process tree, first 4 s", median_of(p.client, [](auto& r) { return r.cpu_ms; }),
       median_of(p.floor, [](auto& r) { return r.cpu_ms; }), "ms", 1.2);
  line("peak RSS of the largest process, first 4 s", median_of(p.client, [](auto& r) { return double(r.peak_rss_kb) / 1024; }),
       median_of(p.floor, [](auto& r) { return double(r.peak_rss_kb) / 1024; }), "MB", 1.1);
  std::printf("  %-44s client %8.0f ms  floor %8.0f ms\n", "of the own process's CPU, in the kernel",
              median_of(p.client, [](auto& r) { return r.own_sys_ms; }), median_of(p.floor, [](auto& r) { return r.own_sys_ms; }));
  std::printf("  %-44s client %8.0f ms  floor %8.0f ms\n", "exec to window mapped",
              median_of(p.client, [](auto& r) { return r.window_ms; }),
              median_of(p.floor, [](auto& r) { return r.window_ms; }));
  if (!p.client.empty())
    std::printf("  largest process: client %s, floor %s\n", p.client.front().peak_process.c_str(),
                p.floor.front().peak_process.c_str());
}

void print_marks(const char* who, const std::vector<Run>& runs) {
  // Median time of every mark, in the order of the first run.
  if (runs.empty()) return;
  std::printf("where the %s's time goes (median over %zu warm starts, ms after exec)\n", who, runs.size());
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& m : runs.front().marks) {
    std::vector<double> v;
    for (const auto& r : runs)
      for (const auto& o : r.marks)
        if (o.step == m.step) {
          v.push_back(o.ms);
          break;
        }
    rows.emplace_back(m.step, median(v));
  }
  rows.emplace_back("first frame with content (X server)", median_of(runs, [](auto& r) { return r.first_content_ms; }));
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second < b.second; });
  double previous = 0;
  for (auto& [step, ms] : rows) {
    std::printf("  %8.1f  (+%6.1f)  %s\n", ms, ms - previous, step.c_str());
    previous = ms;
  }
  // Which of the own process's threads the CPU of the first 4 s went to.
  std::set<std::string> names;
  for (const auto& r : runs)
    for (const auto& [name, ms] : r.thread_cpu_ms) names.insert(name);
  std::printf("  own process CPU by thread at 4 s (median, ms):");
  for (const auto& name : names)
    std::printf("  %s %.0f", name.c_str(), median_of(runs, [&](auto& r) { return r.thread_cpu_ms.count(name) ? r.thread_cpu_ms.at(name) : 0.0; }));
  std::printf("  ended threads %.0f\n", median_of(runs, [](auto& r) {
                double live = 0;
                for (const auto& [name, ms] : r.thread_cpu_ms) live += ms;
                return std::max(0.0, r.own_cpu_ms - live);
              }));
}

fs::path beside_self(const std::string& rel) { return fs::canonical("/proc/self/exe").parent_path() / rel; }

int run(int argc, char** argv) {
  int pairs = 5, fresh = 3, memory = 3, callgrind_seconds = 60;
  bool variants = false, reachable = true, out_of_reach = true;
  std::optional<fs::path> callgrind_dir;
  std::map<std::string, std::string> client_env{{"MIROVANE_LOG", "error,mirovane_client_lib::startup=debug"}};
  fs::path client = beside_self("../mirovane"), floor = beside_self("bench_startup_floor");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--pairs") pairs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--fresh") fresh = std::max(0, std::atoi(value().c_str()));
    else if (a == "--memory") memory = std::max(0, std::atoi(value().c_str()));
    else if (a == "--variants") variants = true;
    else if (a == "--no-backend") reachable = false;
    else if (a == "--backend-only") out_of_reach = false;
    else if (a == "--callgrind") callgrind_dir = value();
    else if (a == "--callgrind-seconds") callgrind_seconds = std::max(1, std::atoi(value().c_str()));
    else if (a == "--client") client = value();
    else if (a == "--client-env") {
      std::string kv = value();
      if (kv.find('=') == std::string::npos) return 2;
      client_env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    else if (a == "--floor") floor = value();
    else {
      std::fprintf(stderr, "usage: bench_startup [--pairs N] [--fresh N] [--memory N] [--variants] [--no-backend | --backend-only] "
                           "[--callgrind DIR [--callgrind-seconds N]] [--client PATH] [--floor PATH] [--client-env NAME=VALUE]...\n");
      return 2;
    }
  }
  if (!reachable && !out_of_reach) return 2;

  mirovane::bench::PrivateDesktop desktop("1280x800x24");
  // The sign-in form asks it for its captcha; the dashboard for the account's figures.
  mirovane::test::FakeBackend backend;
  mirovane::test::install_demo_account(backend);
  const json::Json figures = [] {
    json::Json me = mirovane::test::DemoAccount::demo_figures();
    me["email"] = "demo@mirovane.test";
    return me;
  }();
  // The stored sign-in was not issued by this back end's demo account: answer it as well.
  backend.on("GET", "/api/me", mirovane::test::Reply::json(200, figures));
  backend.on("GET", "/api/vocabulary", mirovane::test::Reply::json(200, {{"terms", json::Json::array()}}));
  XView screen{XOpenDisplay(desktop.display().c_str())};
  if (!screen.display) {
    std::fprintf(stderr, "cannot open %s\n", desktop.display().c_str());
    return 1;
  }
  screen.wm_pid = XInternAtom(screen.display, "_NET_WM_PID", False);
  // Windows come and go between two requests: such errors only mean "not this window".
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  TempDir logs;

  // The two sign-in starts a user meets at log-in: the server answers (here the loopback
  // back end), or it is out of reach (the shipped address, which no network here reaches).
  struct Condition {
    const char* title;
    const char* file_name;
    Program client;
    bool preparing_shown;  // the sign-in form's "Preparing..." line stays for the whole 4 s
  };
  std::vector<Condition> conditions;
  if (reachable)
    conditions.push_back({"server reachable", "reachable",
                          Program{"client", {client.string()}, client_env, [&](const Profile& p) { point_at(p, backend, false); }}, false});
  if (out_of_reach)
    conditions.push_back({"server out of reach", "out-of-reach", Program{"client-unreached", {client.string()}, client_env, {}}, true});
  const Program floor_prog{"floor", {floor.string()}, {{"FLOOR_MARKS", "1"}}, {}};
  const Program floor_pulse{"floor-pulse", {floor.string(), "--pulse"}, {{"FLOOR_MARKS", "1"}}, {}};
  std::printf("bench_startup: %d warm pairs, %d fresh pairs, %d memory pairs per condition, under Xvfb %s, back end %s; "
              "load average before: %s, %u cores\n",
              pairs, fresh, memory, desktop.display().c_str(), backend.address().c_str(), load_average().c_str(),
              std::thread::hardware_concurrency());

  int n = 0;
  auto start = [&](const Program& p, const Profile& profile) {
    Run r = start_once(screen, p, profile, logs.path() / (p.name + std::to_string(n++) + ".log"));
    if (!r.ok) throw std::runtime_error(r.error);
    return r;
  };

  if (callgrind_dir) {
    // Instructions are what a loaded machine does not change: one start per condition
    // under callgrind, with a profile warmed by a start of its own, for as long as asked
    // (the program runs many times slower there, so give it well past its own first 4 s).
    fs::create_directories(*callgrind_dir);
    for (const auto& c : conditions) {
      Profile profile;
      if (c.client.prepare) c.client.prepare(profile);
      start(c.client, profile);
      const fs::path out = *callgrind_dir / (std::string("client-") + c.file_name + ".callgrind");
      auto env = profile.env();
      env.insert(c.client.env.begin(), c.client.env.end());
      ChildProcess child = ChildProcess::spawn({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.string(),
                                                client.string()},
                                               env, "", (logs.path() / (c.client.name + "-callgrind.log")).string());
      std::printf("%s: under callgrind for %d s, load average %s\n", c.title, callgrind_seconds, load_average().c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(callgrind_seconds));
      auto rest = process_tree(child.pid());
      kill(child.pid(), SIGTERM);  // callgrind writes its counts as the program ends
      child.wait_for(120s);
      for (int pid : rest)
        if (pid != child.pid()) kill(pid, SIGKILL);
      std::istringstream counts(read_text(out));
      std::string total = "no counts written";
      for (std::string line; std::getline(counts, line);)
        if (line.rfind("totals:", 0) == 0) total = line.substr(8) + " instructions";
      std::printf("  %s: %s\n", out.c_str(), total.c_str());
    }
    XCloseDisplay(screen.display);
    return 0;
  }

  // Alternating, and in turned order every other pair, so a change of load meets both.
  auto run_pairs = [&](const Program& a, const Program& b, int count, bool warm) {
    Pairs out;
    Profile warm_a, warm_b;
    if (a.prepare) a.prepare(warm_a);
    if (b.prepare) b.prepare(warm_b);
    if (warm) {
      start(a, warm_a);  // the warm-up starts fill the profiles and the caches
      start(b, warm_b);
    }
    for (int i = 0; i < count; ++i) {
      std::optional<Profile> fa, fb;
      if (!warm) {
        fa.emplace(), fb.emplace();
        if (a.prepare) a.prepare(*fa);
        if (b.prepare) b.prepare(*fb);
      }
      const Profile& pa = warm ? warm_a : *fa;
      const Profile& pb = warm ? warm_b : *fb;
      if (i % 2 == 0) {
        out.client.push_back(start(a, pa));
        out.floor.push_back(start(b, pb));
      } else {
        out.floor.push_back(start(b, pb));
        out.client.push_back(start(a, pa));
      }
    }
    return out;
  };

  std::string verdict;
  for (const auto& c : conditions) {
    std::printf("== %s (load average %s)\n", c.title, load_average().c_str());
    Pairs warm = run_pairs(c.client, floor_prog, pairs, true);
    print_ratios((std::string(c.title) + ", warm profile").c_str(), warm, &verdict);
    if (fresh > 0) {
      Pairs cold = run_pairs(c.client, floor_prog, fresh, false);
      print_ratios((std::string(c.title) + ", fresh profile").c_str(), cold, &verdict);
    }
    if (c.preparing_shown) {
      // That line pulses through the whole 4 s, repainting at the display's rate, while the
      // bare window's page stands still. The same window with the same pulsing line tells
      // what the animation costs WebKit alone.
      Pairs pulsing = run_pairs(c.client, floor_pulse, pairs, true);
      print_ratios((std::string(c.title) + ", against the bare window with the same pulsing line").c_str(), pulsing, nullptr);
    }
    print_marks("client", warm.client);
    print_marks("floor", warm.floor);
  }
  const Program client_prog{"client", {client.string()}, client_env, {}};

  if (memory > 0) {
    Program signed_in = client_prog;
    signed_in.name = "client-signed-in";
    signed_in.env["MIROVANE_LOG"] = "info";  // for the line that says the sign-in was restored
    Profile client_profile, floor_profile;
    point_at(client_profile, backend, true);
    start(signed_in, client_profile);  // warm-ups, as for the warm starts
    start(floor_prog, floor_profile);
    auto dashboard_shown = [&](const fs::path& log) {
      return [&backend, log, asked_before = backend.count("/api/me")]() -> std::string {
        if (read_text(log).find("Restored the stored sign-in") == std::string::npos) return "the sign-in was not restored";
        if (backend.count("/api/me") == asked_before) return "the dashboard never asked for the account's figures";
        return {};
      };
    };
    std::vector<Settled> c, f;
    for (int i = 0; i < memory; ++i) {
      auto settle = [&](const Program& p, const Profile& profile, std::vector<Settled>& into) {
        const fs::path log = logs.path() / (p.name + "-settled" + std::to_string(n++) + ".log");
        into.push_back(settle_once(screen, p, profile, log,
                                   &p == &signed_in ? std::function<std::string()>(dashboard_shown(log))
                                                    : [] { return std::string(); }));
      };
      if (i % 2 == 0) {
        settle(signed_in, client_profile, c);
        settle(floor_prog, floor_profile, f);
      } else {
        settle(floor_prog, floor_profile, f);
        settle(signed_in, client_profile, c);
      }
    }
    print_settled(c, f, verdict);
  }

  if (variants) {
    // The same bare window with the web view's rendering settings changed, against itself.
    struct Variant {
      const char* name;
      std::vector<std::string> args;
      std::map<std::string, std::string> env;
    };
    const std::vector<Variant> list{
        {"DMABUF renderer off", {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {"acceleration never", {"--accel=never"}, {}},
        {"DMABUF off + acceleration never", {"--accel=never"}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
    };
    std::printf("rendering settings of the bare window (median of %d pairs against the default)\n", pairs);
    for (const auto& v : list) {
      Program changed{"floor-variant", {floor.string()}, v.env};
      changed.argv.insert(changed.argv.end(), v.args.begin(), v.args.end());
      Pairs p = run_pairs(changed, floor_prog, pairs, true);
      auto first = [](auto& r) { return r.first_content_ms; };
      auto rss = [](auto& r) { return double(r.peak_rss_kb) / 1024; };
      auto cpu = [](auto& r) { return r.cpu_ms; };
      std::printf("  %-32s first frame %.2f x, CPU %.2f x, peak RSS %.2f x of the default\n", v.name,
                  median_of(p.client, first) / median_of(p.floor, first), median_of(p.client, cpu) / median_of(p.floor, cpu),
                  median_of(p.client, rss) / median_of(p.floor, rss));
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("bench_startup: %s\n", verdict.empty() ? "all ratios within their goals" : ("OVER GOAL:" + verdict).c_str());
  XCloseDisplay(screen.display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A failure unwinds, so the X server and every program started here are ended.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_startup: %s\n", e.what());
    return 1;
  }
}
