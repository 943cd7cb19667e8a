#include "platform/x11/bound_keys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/x11/spare_keys.hpp"

namespace mirovane::platform::x11 {
namespace {

const log::Logger bound_log{"mirovane_client_lib::injector"};

struct Binding {
  int width = 0;
  std::array<KeySym, kMaxLevels> syms{};
};
using Bindings = std::map<std::string, std::map<KeyCode, Binding>>;  // by display, by keycode

struct State {
  std::mutex m;
  std::condition_variable changed;
  bool ending = false;
  int active = 0;                   // operations in progress
  std::set<std::string> displays;   // every display typed on or bound on
  Bindings bound;
  Clock::time_point drained{};
  int record = -1;                  // this process's record file, locked while it runs
};

// Never destroyed: the end may run while the process exits.
State& state() {
  static auto* s = new State;
  return *s;
}
std::atomic<bool> ending_now{false};
thread_local int operations_here = 0;  // the calling thread's own operations in progress

// One line per display, one per key bound there, then "end": a file cut short by a
// kill while it was rewritten keeps its last whole version before the mark, and what
// follows the mark is never read.
std::string record_text(const Bindings& bound) {
  std::string text;
  for (const auto& [display, keys] : bound) {
    if (keys.empty()) continue;
    text += fmt::format("display {}\n", display);
    for (const auto& [keycode, b] : keys) {
      text += fmt::format("{} {}", keycode, b.width);
      for (int i = 0; i < b.width; ++i) text += fmt::format(" {:x}", b.syms[static_cast<std::size_t>(i)]);
      text += '\n';
    }
  }
  return text + "end\n";
}

Bindings parse_record(const std::string& text) {
  Bindings out;
  std::istringstream in(text);
  std::string line, display;
  bool ended = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    if (line.starts_with("display ")) {
      display = line.substr(8);
      continue;
    }
    std::istringstream fields(line);
    unsigned keycode = 0;
    int width = 0;
    if (!(fields >> keycode >> width) || keycode > 255 || width < 1 || width > static_cast<int>(kMaxLevels)) continue;
    Binding b{width, {}};
    bool whole = true;
    for (int i = 0; i < width && whole; ++i) whole = static_cast<bool>(fields >> std::hex >> b.syms[static_cast<std::size_t>(i)]);
    if (whole && !display.empty()) out[display][static_cast<KeyCode>(keycode)] = b;
  }
  if (!ended) return {};  // never written whole
  return out;
}

// Under the state's lock.
void write_record(State& s) {
  if (s.record < 0) return;
  const std::string text = record_text(s.bound);
  if (::pwrite(s.record, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(s.record, static_cast<off_t>(text.size())) != 0)
    bound_log.warn("[inject] could not write the record of the spare keys bound");
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

Ledger ledger_of(const std::map<KeyCode, Binding>& keys) {
  Ledger ledger;
  for (const auto& [keycode, b] : keys) {
    SpareKey key{keycode};
    key.width = b.width;
    key.syms = b.syms;
    ledger.pool.push_back(key);
  }
  return ledger;
}

// Blanks on `dpy` the keys of `keys` that still hold what they say; answers how many.
std::size_t blank_ours(Display* dpy, const std::map<KeyCode, Binding>& keys) {
  Ledger ledger = ledger_of(keys);
  std::size_t blanked = 0;
  (void)blank_bound(dpy, ledger, [&](const SpareKey&) { return ++blanked, true; });
  return blanked;
}

// The record at `path` of a run that ended without its last steps: the keys it left
// bound on `dpy` are blanked, and the record goes once nothing of it is left.
void take_back(const std::filesystem::path& path, Display* dpy) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its run is still going
    ::close(fd);
    return;
  }
  Bindings left = parse_record(read_all(fd));
  const std::string display = DisplayString(dpy);
  if (auto it = left.find(display); it != left.end()) {
    if (std::size_t n = blank_ours(dpy, it->second))
      bound_log.info("[inject] took back {} spare keys that an earlier run left bound", n);
    left.erase(it);
  }
  std::erase_if(left, [](const auto& d) { return d.second.empty(); });
  if (left.empty()) {
    ::unlink(path.c_str());
  } else {
    // Its keys on other displays wait for a run there.
    const std::string text = record_text(left);
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
      (void)!::ftruncate(fd, static_cast<off_t>(text.size()));
  }
  ::close(fd);
}

}  // namespace

Operation::Operation(const std::string& display) {
  auto& s = state();
  std::scoped_lock l(s.m);
  if (s.ending) return;
  admitted_ = true;
  ++s.active;
  ++operations_here;
  s.displays.insert(display);
}

Operation::~Operation() {
  if (!admitted_) return;
  auto& s = state();
  {
    std::scoped_lock l(s.m);
    --s.active;
    --operations_here;
  }
  s.changed.notify_all();
}

void Operation::sent_until(Clock::time_point drained) {
  auto& s = state();
  std::scoped_lock l(s.m);
  s.drained = std::max(s.drained, drained);
}

bool ending() { return ending_now.load(std::memory_order_acquire); }

void note_bound(const std::string& display, std::span<SpareKey* const> keys) {
  if (keys.empty()) return;
  auto& s = state();
  std::scoped_lock l(s.m);
  s.displays.insert(display);
  auto& on = s.bound[display];
  for (const SpareKey* key : keys) {
    if (key->bound())
      on[key->keycode] = Binding{key->width, key->syms};
    else
      on.erase(key->keycode);
  }
  write_record(s);
}

void keep_record(const std::filesystem::path& dir, Display* dpy) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  const auto own = dir / std::to_string(::getpid());
  const int fd = ::open(own.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bound_log.warn("[inject] cannot keep a record of the spare keys bound in {}", dir.string());
    if (fd >= 0) ::close(fd);
  } else {
    auto& s = state();
    std::scoped_lock l(s.m);
    s.record = fd;
    write_record(s);
  }
  if (!dpy) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path() != own && entry.is_regular_file(ec)) take_back(entry.path(), dpy);
}

void end_typing() {
  auto& s = state();
  std::set<std::string> displays;
  {
    std::scoped_lock l(s.m);
    s.ending = true;
    ending_now.store(true, std::memory_order_release);
    displays = s.displays;
  }
  // A server that is gone took its keymap with it: nothing to wait for or blank there.
  std::vector<std::pair<std::string, Display*>> servers;
  for (const auto& d : displays)
    if (Display* dpy = XOpenDisplay(d.c_str())) servers.emplace_back(d, dpy);

  Bindings bound;
  {
    std::unique_lock l(s.m);
    if (!servers.empty() &&
        !s.changed.wait_for(l, kEndStop, [&] { return s.active == operations_here; }))
      bound_log.warn("[inject] typing did not stop within {} ms of the end", kEndStop.count());
    bound = s.bound;
  }
  const bool any = std::any_of(servers.begin(), servers.end(), [&](const auto& server) {
    auto it = bound.find(server.first);
    return it != bound.end() && !it->second.empty();
  });
  if (any) {
    Clock::time_point drained;
    {
      std::scoped_lock l(s.m);
      drained = s.drained;
    }
    std::this_thread::sleep_until(std::min<Clock::time_point>(drained, Clock::now() + kEndRead));
  }
  for (auto& [display, dpy] : servers) {
    if (auto it = bound.find(display); it != bound.end()) (void)blank_ours(dpy, it->second);
    XCloseDisplay(dpy);
  }
  handover::forget_all();
  std::scoped_lock l(s.m);
  s.bound.clear();
  write_record(s);
}

void carry_on() {
  auto& s = state();
  std::scoped_lock l(s.m);
  s.ending = false;
  ending_now.store(false, std::memory_order_release);
}

}  // namespace mirovane::platform::x11
