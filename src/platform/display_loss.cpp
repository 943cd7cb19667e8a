#include "platform/display_loss.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <X11/Xlib.h>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger display_log{"mirovane_client_lib::display"};

// Set once before the handler can run. Xlib's handler takes no data of ours.
std::function<void()> last_steps_on_loss;
std::atomic<bool> lost{false};

int on_fatal_io_error(Display*) {
  if (lost.exchange(true)) {
    // Another thread runs the last steps and ends the process.
    for (;;) ::pause();
  }
  display_log.error("The connection to the X display was lost");
  if (last_steps_on_loss) last_steps_on_loss();
  std::_Exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> last_steps) {
  last_steps_on_loss = std::move(last_steps);
  XSetIOErrorHandler(&on_fatal_io_error);
}

}  // namespace mirovane::platform
