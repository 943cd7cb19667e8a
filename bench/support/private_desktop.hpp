// What every desktop benchmark stands on: its own session bus, X server and tray host,
// so a run meets neither the user's desktop nor another benchmark's, plus the small
// measuring helpers they share. Everything started here is ended by its id when the
// object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mirovane::bench {

class PrivateDesktop {
 public:
  // `screen` as Xvfb takes it ("1280x800x24"). DISPLAY and DBUS_SESSION_BUS_ADDRESS name
  // the private servers while the object lives; accessibility is off, as on the runs
  // the figures are compared with.
  explicit PrivateDesktop(const std::string& screen = "1280x1024x24");
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  const std::string& display() const;
  // GTK on the calling thread, which becomes the main thread, bound to this display and bus
  // for the rest of the process: for benchmarks that run the application in process.
  void init_gtk();

 private:
  struct Servers;
  std::unique_ptr<Servers> servers_;
};

double monotonic_ms();
double median(std::vector<double> v);
double worst(const std::vector<double>& v);  // the largest; 0 for none
// The number after "--runs" on the command line (at least 1), else `fallback`.
int runs_option(int argc, char** argv, int fallback);
// The first three figures of /proc/loadavg: how busy the machine was around a run.
std::string load_average();

}  // namespace mirovane::bench
