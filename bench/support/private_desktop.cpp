/*
 * Builds the private servers as members of one struct, so construction order is start order and
 * destruction runs backwards. The environment is adjusted first, and init_gtk must come after
 * construction because GTK reads those variables when it initialises. The free functions below
 * hold no state and need no desktop.
 */
#include "private_desktop.hpp"

#include <gtk/gtk.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/main_thread.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

namespace mirovane::bench {

namespace {
struct QuietDesktopEnv : test::ScopedEnv {
  QuietDesktopEnv() {
    set("NO_AT_BRIDGE", "1");
    set("GTK_A11Y", "none");
    set("GDK_BACKEND", "x11");
    unset("WAYLAND_DISPLAY");
  }
};
}  // namespace

// In this order: the watcher needs the bus, and what ends first is the last one made.
struct PrivateDesktop::Servers {
  QuietDesktopEnv env;
  test::DbusSession bus;
  test::Xvfb x;
  test::FakeStatusWatcher tray_host;  // a desktop's tray host, for the client's tray
  explicit Servers(const std::string& screen) : x(screen) {}
};

PrivateDesktop::PrivateDesktop(const std::string& screen) : servers_(std::make_unique<Servers>(screen)) {}
// Defaulted here because unique_ptr needs the complete Servers type to delete it.
PrivateDesktop::~PrivateDesktop() = default;

const std::string& PrivateDesktop::display() const { return servers_->x.display(); }

void PrivateDesktop::init_gtk() {
  int argc = 0;
  // Unlike gtk_init, this returns on failure instead of ending the process.
  if (!gtk_init_check(&argc, nullptr)) throw std::runtime_error("gtk_init failed on " + display());
  platform::mark_main_thread();
}

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the middle pair: 1, 2, 3, 10 gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

int runs_option(int argc, char** argv, int fallback) {
  // A trailing "--runs" without a value yields the fallback; non-numeric text becomes 1.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

std::string load_average() {
  std::string s;
  std::getline(std::ifstream("/proc/loadavg"), s);
  std::size_t end = 0;
  // For "0.42 0.31 0.25 1/234 999" end goes 4, 9, 14; with fewer spaces the whole line is
  // returned.
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = s.find(' ', end + (i ? 1 : 0));
  return s.substr(0, end);
}

}  // namespace mirovane::bench
