#include "platform/x11/window_process.hpp"

#include <fstream>
#include <string>

#include <X11/Xatom.h>

namespace mirovane::platform::x11 {

std::optional<long> window_process(Display* dpy, Window window) {
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<long> pid;
  for (int depth = 0; window != None && !pid && depth < 8; ++depth) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(dpy, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
            Success &&
        value) {
      if (items == 1 && format == 32) pid = *reinterpret_cast<long*>(value);
      XFree(value);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, window, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    window = parent == root ? None : parent;
  }
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return pid;
}

bool maps_file(long pid, std::string_view file) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1) == file) return true;
  }
  return false;
}

}  // namespace mirovane::platform::x11
