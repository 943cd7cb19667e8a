#include "platform/vanished_windows.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <gdk/gdkx.h>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger windows_log{"mirovane_client_lib"};

// Xlib's handler takes no data of ours. It runs on whichever thread reads the error:
// the main thread for the toolkit's display.
std::atomic<Display*> toolkit_display{nullptr};
XErrorHandler toolkit_handler = nullptr;

std::mutex own_mutex;
// A few entries: one per window made, and a window is made again only after one was
// destroyed from outside. Kept for the whole run: errors about a window come late.
std::vector<unsigned long> own_windows;
// Those whose errors were passed over already, to say so once per window.
std::vector<unsigned long> said_gone;

// Whether the error is the server saying a window of ours no longer exists; logged the
// first time for each window.
bool about_a_vanished_window(Display* display, const XErrorEvent& error) {
  if (display != toolkit_display.load()) return false;
  if (error.error_code != BadWindow && error.error_code != BadDrawable) return false;
  std::scoped_lock lock(own_mutex);
  if (std::find(own_windows.begin(), own_windows.end(), error.resourceid) == own_windows.end()) return false;
  if (std::find(said_gone.begin(), said_gone.end(), error.resourceid) == said_gone.end()) {
    said_gone.push_back(error.resourceid);
    windows_log.info("The X window {:#x} has gone: a request on it failed (request {}.{}), passed over",
                     error.resourceid, error.request_code, error.minor_code);
  }
  return true;
}

int on_x_error(Display* display, XErrorEvent* error) {
  if (about_a_vanished_window(display, *error)) return 0;
  return toolkit_handler ? toolkit_handler(display, error) : 0;
}

}  // namespace

void pass_over_errors_of_vanished_windows() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || toolkit_display.load()) return;
  toolkit_display = GDK_DISPLAY_XDISPLAY(display);
  XErrorHandler previous = XSetErrorHandler(&on_x_error);
  if (previous != &on_x_error) toolkit_handler = previous;
}

void count_as_own_window(unsigned long xid) {
  if (!xid) return;
  std::scoped_lock lock(own_mutex);
  if (std::find(own_windows.begin(), own_windows.end(), xid) == own_windows.end()) own_windows.push_back(xid);
}

}  // namespace mirovane::platform
