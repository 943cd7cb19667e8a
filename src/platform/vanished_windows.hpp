// Windows of ours that the X server destroyed under us: a window manager's forced close,
// or `xdotool windowclose`, destroys the main window's X window while the toolkit still
// holds it. Until GDK has read the window's DestroyNotify, it goes on making requests on
// that window (a pointer query, a property change, a paint), and the server answers each
// with BadWindow or BadDrawable, which GDK's handler turns into the end of the process.
//
// The handler set here passes over exactly those errors: BadWindow or BadDrawable on the
// toolkit's display, naming a top-level window the shell made. The server gives no such
// answer about a window that exists, and the shell's windows are destroyed by the shell
// only once GDK is done with them. Every other error goes to GDK's handler as before.
#pragma once

namespace mirovane::platform {

// Main thread, right after the toolkit opened its display (it puts its handler in place
// then): installs the handler in front of the toolkit's.
void pass_over_errors_of_vanished_windows();

// Main thread: `xid` is a top-level window the shell made on the toolkit's display.
void count_as_own_window(unsigned long xid);

}  // namespace mirovane::platform
