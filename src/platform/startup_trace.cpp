/*
 * Logs start-up steps with the time passed since the first mark.
 */
#include "platform/startup_trace.hpp"

#include <time.h>

#include <atomic>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger trace_log{"mirovane_client_lib::startup"};

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Negative until the first mark.
std::atomic<double> zero_ms{-1.0};
}  // namespace

void startup_mark(std::string_view step) {
  const double now = monotonic_ms();
  double expected = -1.0;
  // Succeeds while the value is still -1, so later marks leave the zero alone: marks at 5000.0 and
  // 5123.4 print 0.0 and 123.4.
  zero_ms.compare_exchange_strong(expected, now);
  trace_log.debug("startup: {}: {:.1f} ms after main (monotonic {:.3f} ms)", step, now - zero_ms.load(), now);
}

}  // namespace mirovane::platform
