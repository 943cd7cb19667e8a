#include "support/window_manager.hpp"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirovane::test {
namespace {

// The name of the window the root's _NET_SUPPORTING_WM_CHECK names, "" when none.
std::string supporting_wm(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* value = nullptr;
  Window wm = None;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &value) == Success &&
      value) {
    if (items == 1) wm = *reinterpret_cast<Window*>(value);
    XFree(value);
  }
  if (wm == None) return {};
  std::string found;
  value = nullptr;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XGetWindowProperty(dpy, wm, name, 0, 64, False, utf8, &type, &format, &items, &after, &value) == Success &&
      value) {
    found.assign(reinterpret_cast<char*>(value), items);
    XFree(value);
  }
  XSync(dpy, False);
  XSetErrorHandler(previous);
  return found;
}

}  // namespace

std::string window_manager_name() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  std::string name = supporting_wm(dpy);
  XCloseDisplay(dpy);
  return name;
}

Openbox::Openbox() {
  const auto config = dir_.path() / "rc.xml";
  std::filesystem::copy_file("/etc/xdg/openbox/rc.xml", config);
  // `setsid` makes it lead a process group of its own, which ends with it.
  wm_ = ChildProcess::spawn({"setsid", "openbox", "--config-file", config.string(), "--sm-disable"}, {},
                            (dir_.path() / "out").string(), (dir_.path() / "err").string());
  Display* dpy = XOpenDisplay(nullptr);
  const bool managing = dpy && wait_until([&] { return supporting_wm(dpy) == "Openbox"; }, kPatience);
  if (dpy) XCloseDisplay(dpy);
  if (!managing) throw std::runtime_error("openbox never managed the screen");
}

Openbox::~Openbox() {
  if (wm_.pid() > 0) kill(-wm_.pid(), SIGTERM);
  wm_.terminate();
}

}  // namespace mirovane::test
