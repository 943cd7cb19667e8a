/*
 * Runs openbox or mutter as a child process and asks the X server what that manager has done, over
 * connections opened for each query. Start-up polls the name on the manager's check window until
 * it begins with the expected one. Client lookups walk the tree from the root for a title and
 * WM_STATE together, under an error handler that tolerates windows vanishing midway.
 */
#include "support/window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mirovane::test {
namespace fs = std::filesystem;
namespace {

using XDisplayRef = std::unique_ptr<Display, int (*)(Display*)>;
XDisplayRef open_display() { return XDisplayRef(XOpenDisplay(nullptr), &XCloseDisplay); }

// Windows come and go while the tree is read: an error about one that has just gone
// (BadWindow) is not a failure of the test. Xlib's handler is the process's: the one
// before is put back when the reading ends.
class IgnoredErrors {
 public:
  IgnoredErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~IgnoredErrors() { XSetErrorHandler(previous_); }
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

 private:
  XErrorHandler previous_;
};

std::optional<std::vector<unsigned char>> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length of 1024 counts 32-bit units, so at most 4096 bytes are read and a longer value is
  // cut there.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      !data || actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands back format 32 items as longs, whatever their size: where a long has 8 bytes, two
  // items take 16 bytes here, not 8.
  std::size_t bytes = count * (format == 32 ? sizeof(long) : format / 8);
  std::vector<unsigned char> out(data, data + bytes);
  XFree(data);
  return out;
}

// Prefers the UTF-8 name and asks for the older WM_NAME only when that property is absent; a
// window with neither gives an empty string.
std::string window_name(Display* d, Window w) {
  if (auto utf8 = property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False)))
    return std::string(utf8->begin(), utf8->end());
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

// Which manager owns the screen, by the name on its check window.
std::string manager_name(Display* d) {
  auto check = property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (!check || check->size() < sizeof(long)) return {};
  Window w = static_cast<Window>(*reinterpret_cast<const long*>(check->data()));
  return window_name(d, w);
}

// Depth-first over the whole tree: a reparenting manager puts clients inside frames.
Window find_managed(Display* d, Window w, const std::string& title) {
  // The title alone is not enough, as a window without WM_STATE may carry the same one. A parent
  // is tested before its children, and the first match wins when titles repeat.
  if (window_name(d, w) == title && property(d, w, "WM_STATE", AnyPropertyType)) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_managed(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

WindowManager::WindowManager(Kind kind, const fs::path& scratch) {
  std::string expected;
  if (kind == Kind::Openbox) {
    fs::create_directories(scratch);
    fs::copy_file("/etc/xdg/openbox/rc.xml", scratch / "rc.xml", fs::copy_options::overwrite_existing);
    process_ = ChildProcess::spawn({"openbox", "--config-file", (scratch / "rc.xml").string(), "--sm-disable"}, {},
                                   (scratch / "openbox.log").string(), (scratch / "openbox.log").string());
    expected = "Openbox";
  } else {
    process_ = ChildProcess::spawn({"mutter", "--x11", "--replace", "--sm-disable"}, {},
                                   (scratch / "mutter.log").string(), (scratch / "mutter.log").string());
    expected = "Mutter";
  }
  // Each try opens a new connection and matches by prefix, so a name with more text after
  // "Openbox" still counts, while the empty name of an unowned screen does not.
  ready_ = wait_until(
      [&] {
        auto d = open_display();
        return d && manager_name(d.get()).rfind(expected, 0) == 0;
      },
      kPatience);
}

WindowManager::~WindowManager() { process_.terminate(); }

// dir_ is declared before wm_, so the folder exists before the manager starts and outlives it.
// When this throws, both members are still destroyed, which ends the process.
Openbox::Openbox() : wm_(WindowManager::Kind::Openbox, dir_.path()) {
  if (!wm_.ready()) throw std::runtime_error("openbox never managed the screen");
}

std::string window_manager_name() {
  auto d = open_display();
  return d ? manager_name(d.get()) : std::string{};
}

unsigned long managed_window(const std::string& title) {
  // Declared before the connection, so the handler is still in place while that closes and late
  // errors come in.
  IgnoredErrors ignored;
  auto d = open_display();
  return d ? find_managed(d.get(), DefaultRootWindow(d.get()), title) : 0;
}

// True means the request was sent, not that the window closed: the client decides what to do with
// it.
bool send_close_request(unsigned long window) {
  auto d = open_display();
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With no event mask, the server delivers the event to the client that created the window.
  XSendEvent(d.get(), window, False, NoEventMask, &ev);
  XSync(d.get(), False);
  return true;
}

std::optional<std::string> managed_window_state(const std::string& title) {
  IgnoredErrors ignored;
  auto d = open_display();
  if (!d) return std::nullopt;
  Window w = find_managed(d.get(), DefaultRootWindow(d.get()), title);
  if (!w) return std::nullopt;
  auto state = property(d.get(), w, "WM_STATE", AnyPropertyType);
  XSync(d.get(), False);  // errors about a window that went are handled before the handler goes
  // The first long of WM_STATE is the state; a missing or short property reads as 0, which ends up
  // as "Withdrawn".
  long value = state && state->size() >= sizeof(long) ? *reinterpret_cast<const long*>(state->data()) : 0;
  XWindowAttributes attrs{};
  // Viewable requires every ancestor to be mapped too, so a client in NormalState inside an
  // unmapped frame is reported as "Withdrawn". "Iconic" rests on WM_STATE alone.
  bool viewable = XGetWindowAttributes(d.get(), w, &attrs) && attrs.map_state == IsViewable;
  if (value == IconicState) return "Iconic";
  if (value == NormalState && viewable) return "Normal";
  return "Withdrawn";
}

}  // namespace mirovane::test
