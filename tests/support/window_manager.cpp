#include "support/window_manager.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <X11/Xlib.h>

namespace mirovane::test {
namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }

// The window named by `w`'s property `property`, if it holds one.
Window window_property(Display* dpy, Window w, Atom property) {
  Atom type;
  int format;
  unsigned long items = 0, after;
  unsigned char* value = nullptr;
  Window found = None;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &value) ==
          Success &&
      value && items == 1 && format == 32)
    found = static_cast<Window>(*reinterpret_cast<unsigned long*>(value));
  if (value) XFree(value);
  return found;
}

}  // namespace

std::string window_manager_name() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  auto* previous = XSetErrorHandler(ignore_error);  // a window manager may be going away
  std::string name;
  if (Window w = window_property(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False))) {
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 64, False, AnyPropertyType, &type,
                           &format, &items, &after, &value) == Success &&
        value)
      name.assign(reinterpret_cast<char*>(value), items);
    if (value) XFree(value);
  }
  XSync(dpy, False);
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  return name;
}

Openbox::Openbox() {
  std::filesystem::copy_file("/etc/xdg/openbox/rc.xml", dir_.path() / "rc.xml");
  wm_ = ChildProcess::spawn({"openbox", "--config-file", (dir_.path() / "rc.xml").string(), "--sm-disable"});
  if (!wait_until([] { return window_manager_name() == "Openbox"; }, kPatience))
    throw std::runtime_error("openbox did not start");
}

}  // namespace mirovane::test
