// The program behind a window (platform-internal: includes Xlib): its process, from the
// _NET_WM_PID of the window or of a window above it, and the files it has mapped (the
// toolkit's input-method module, the browser engine), which tell how it takes keys and
// text. Runs on the caller's thread, on the caller's connection.
#pragma once

#include <optional>
#include <string_view>

#include <X11/Xlib.h>

namespace mirovane::platform::x11 {

// The process that shows `window`; none where no window up to the root names one.
std::optional<long> window_process(Display* dpy, Window window);

// Whether process `pid` has a file named `file` (no folder) mapped.
bool maps_file(long pid, std::string_view file);

}  // namespace mirovane::platform::x11
