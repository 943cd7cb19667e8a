// The X server going away (the session ends, the server is killed): every X connection
// of the process, the toolkit's and our own, ends in Xlib's fatal I/O handler, which may
// not return. This one runs the program's last steps first, on the thread that noticed
// first; a thread noticing later waits there for the end. The last steps must not touch
// the display or the toolkit: they are gone.
#pragma once

#include <functional>

namespace mirovane::platform {

// Main thread, once, after init_gtk (the toolkit puts its own handler in place when it
// opens the display). The process then ends with status 1, as it did under the
// toolkit's handler.
void on_display_lost(std::function<void()> last_steps);

}  // namespace mirovane::platform
