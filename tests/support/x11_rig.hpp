// X11 test rig: a receiver window that records the text it is typed (reading the keymap
// the way toolkits do: fetched afresh after each mapping change, so a spare key remapped
// too early shows up as a wrong character), an emulated physical keyboard (XTest on the
// "Xvfb keyboard" device, not the XTest device our typing uses), and layout switching.
// Header-only so unit executables of several folders can use it.
//
// A test reads the receiver only once every key it checks has arrived, never after a
// fixed time: a slow receiver on a loaded machine falls seconds behind the typing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include "support/environment.hpp"

namespace mirovane::test {

// Xlib must be thread-safe before its first use in the process.
inline const bool kXThreads = XInitThreads() != 0;

// `setxkbmap` with `args` ("us,ru", "-option", "grp:alt_shift_toggle") on `display`.
inline void set_layout(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"setxkbmap", "-display", display};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = ChildProcess::spawn(argv);
  if (p.wait_for(std::chrono::seconds(10)) != 0) throw std::runtime_error("setxkbmap " + args.front() + " failed");
}
inline void set_layout(const std::string& display, const std::string& layout) {
  set_layout(display, std::vector<std::string>{layout});
}

// A mark sent to a window behind every event the server has made so far: once the window's
// reader has read it, it has read every key sent before, by any client whose requests the
// server has carried out (ours end each typing operation with XSync). From a connection
// of its own, so it never waits behind the reader.
class KeysSentMark {
 public:
  KeysSentMark() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("mark: no display");
    type_ = XInternAtom(dpy_, "MIROVANE_TEST_KEYS_SENT", False);
  }
  ~KeysSentMark() { XCloseDisplay(dpy_); }
  KeysSentMark(const KeysSentMark&) = delete;
  KeysSentMark& operator=(const KeysSentMark&) = delete;

  // Sends the next mark to `window`'s owner; answers its number.
  long send(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = type_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = ++sent_;
    XSendEvent(dpy_, window, False, NoEventMask, &e);
    XSync(dpy_, False);
    return sent_;
  }
  // The number of the mark `e` is, or 0 for any other event.
  long number(const XEvent& e) const {
    return e.type == ClientMessage && e.xclient.message_type == type_ ? e.xclient.data.l[0] : 0;
  }

 private:
  Display* dpy_ = nullptr;
  Atom type_ = None;
  long sent_ = 0;
};

class ReceiverWindow {
 public:
  explicit ReceiverWindow(std::chrono::microseconds per_event = std::chrono::microseconds(1500))
      : per_event_(per_event) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("receiver: no display");
    int op, err, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(dpy_, &op, &xkb_event_, &err, &major, &minor);
    XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 300, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    focus();
    reload();
    thread_ = std::thread([this] { loop(); });
  }
  ~ReceiverWindow() {
    stop_ = true;
    thread_.join();
    if (map_) XkbFreeKeyboard(map_, 0, True);
    XCloseDisplay(dpy_);
  }
  void focus() {
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  // The text as far as read now; see arrived() and wait_for().
  std::string text() const {
    std::scoped_lock l(m_);
    return text_;
  }
  // Once every key sent so far has arrived, the text is emptied: none of them can land
  // in what is typed next.
  void clear() {
    arrived();
    std::scoped_lock l(m_);
    text_.clear();
  }
  // The text once every key sent so far has arrived. For a sender in this process that has
  // finished (its typing call returned, the release was handled).
  std::string arrived(std::chrono::milliseconds deadline = kPatience) {
    long n = mark_.send(win_);
    if (!wait_until([&] { return read_mark_ >= n; }, deadline))
      throw std::runtime_error("receiver: the keys sent had not arrived after " +
                               std::to_string(deadline.count()) + " ms; so far \"" + text() + "\"");
    return text();
  }
  // For a sender the test cannot see finish (another process): waits until the text is
  // `expected`, or no key has arrived for `quiet`, and answers the text.
  std::string wait_for(const std::string& expected, std::chrono::milliseconds quiet = std::chrono::seconds(10),
                       std::chrono::milliseconds deadline = kPatience) {
    auto keys = keys_read_.load();
    auto since = std::chrono::steady_clock::now();
    wait_until(
        [&] {
          if (text() == expected) return true;
          if (auto now = keys_read_.load(); now != keys) keys = now, since = std::chrono::steady_clock::now();
          return std::chrono::steady_clock::now() - since > quiet;
        },
        deadline);
    return text();
  }
  unsigned long window() const { return win_; }
  // When the receiver finished handling its latest key press.
  std::chrono::steady_clock::time_point last_key_at() const {
    std::scoped_lock l(m_);
    return last_key_at_;
  }

 private:
  void reload() {
    if (map_) XkbFreeKeyboard(map_, 0, True);
    map_ = XkbGetMap(dpy_, XkbAllClientInfoMask, XkbUseCoreKbd);
  }
  void loop() {
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MappingNotify || e.type == xkb_event_) reload();
        if (long n = mark_.number(e)) read_mark_ = n;
        if (e.type != KeyPress) continue;
        std::this_thread::sleep_for(per_event_);
        unsigned consumed = 0;
        KeySym ks = NoSymbol;
        XkbTranslateKeyCode(map_, static_cast<KeyCode>(e.xkey.keycode), e.xkey.state, &consumed, &ks);
        append(ks);
      }
      poll(&fd, 1, 20);
    }
  }
  void append(KeySym ks) {
    std::scoped_lock l(m_);
    last_key_at_ = std::chrono::steady_clock::now();
    ++keys_read_;
    if (ks == XK_BackSpace) {
      while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80) text_.pop_back();
      if (!text_.empty()) text_.pop_back();
      return;
    }
    if (ks == XK_Return) return text_.push_back('\n');
    std::uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
    if (cp == 0) return;
    char buf[8];
    int n = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(ks), buf, sizeof buf);
    if (n > 1) text_.append(buf, static_cast<std::size_t>(n - 1));
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  XkbDescPtr map_ = nullptr;
  int xkb_event_ = 0;
  std::chrono::microseconds per_event_;
  std::atomic<bool> stop_{false};
  KeysSentMark mark_;
  std::atomic<long> read_mark_{0}, keys_read_{0};
  std::thread thread_;
  mutable std::mutex m_;
  std::string text_;
  std::chrono::steady_clock::time_point last_key_at_{};
};

// The core keymap as `xmodmap -pke` prints it (a line per keycode with its keysyms), read
// on a connection of its own: equal before and after means every key is as it was.
inline std::string keymap_dump() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) throw std::runtime_error("keymap: no display");
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  std::string out;
  for (int k = min; k <= max; ++k) {
    std::string line = "keycode " + std::to_string(k) + " =";
    int last = per - 1;
    while (last >= 0 && syms[(k - min) * per + last] == NoSymbol) --last;
    for (int i = 0; i <= last; ++i) {
      KeySym ks = syms[(k - min) * per + i];
      const char* name = ks == NoSymbol ? "NoSymbol" : XKeysymToString(ks);
      line += " " + (name ? std::string(name) : std::to_string(ks));
    }
    out += line + "\n";
  }
  XFree(syms);
  XCloseDisplay(dpy);
  return out;
}

// The keycodes whose lines differ between two dumps.
inline std::vector<int> keycodes_changed(const std::string& before, const std::string& after) {
  std::vector<int> changed;
  std::size_t a = 0, b = 0;
  for (int line = 0; a < before.size() && b < after.size(); ++line) {
    std::size_t ae = before.find('\n', a), be = after.find('\n', b);
    if (before.compare(a, ae - a, after, b, be - b) != 0) changed.push_back(std::stoi(before.substr(a + 8)));
    a = ae + 1, b = be + 1;
  }
  return changed;
}

// Binds `keycode` to `keysym` on both levels, as another program might.
inline void bind_key(int keycode, KeySym keysym) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) throw std::runtime_error("keymap: no display");
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(dpy, keycode, 2, syms, 1);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// Keys pressed on the server's own keyboard device, as a person would.
class PhysicalKeyboard {
 public:
  PhysicalKeyboard() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("keyboard: no display");
    int n = 0;
    XDeviceInfo* list = XListInputDevices(dpy_, &n);
    for (int i = 0; i < n; ++i)
      if (std::string(list[i].name) == "Xvfb keyboard") dev_ = XOpenDevice(dpy_, list[i].id);
    XFreeDeviceList(list);
    if (!dev_) throw std::runtime_error("no Xvfb keyboard device");
  }
  ~PhysicalKeyboard() {
    XCloseDevice(dpy_, dev_);
    XCloseDisplay(dpy_);
  }
  // By XKB key name ("LFSH", "AC01"), so the same physical key under every layout.
  void down(const char* name) { send(name, True); }
  void up(const char* name) { send(name, False); }
  void tap(const char* name) {
    down(name);
    up(name);
  }

 private:
  void send(const char* name, Bool press) {
    XkbDescPtr map = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
    XkbGetNames(dpy_, XkbKeyNamesMask, map);
    unsigned code = 0;
    for (int k = map->min_key_code; k <= map->max_key_code; ++k)
      if (std::string(map->names->keys[k].name, strnlen(map->names->keys[k].name, XkbKeyNameLength)) == name) code = k;
    XkbFreeKeyboard(map, 0, True);
    if (!code) throw std::runtime_error(std::string("no key ") + name);
    XTestFakeDeviceKeyEvent(dpy_, dev_, code, press, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
  }
  Display* dpy_ = nullptr;
  XDevice* dev_ = nullptr;
};

// Shift+A grabbed on the root window by a client of the test, as another application
// that holds the combination does. held() is false when another client holds it already.
class HeldShortcut {
 public:
  HeldShortcut() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("shortcut: no display");
    static bool refused = false;
    refused = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused = true;
      return 0;
    });
    XGrabKey(dpy_, XKeysymToKeycode(dpy_, XK_a), ShiftMask, DefaultRootWindow(dpy_), True, GrabModeAsync, GrabModeAsync);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    held_ = !refused;
  }
  ~HeldShortcut() { XCloseDisplay(dpy_); }
  HeldShortcut(const HeldShortcut&) = delete;
  HeldShortcut& operator=(const HeldShortcut&) = delete;
  bool held() const { return held_; }

 private:
  Display* dpy_ = nullptr;
  bool held_ = false;
};

}  // namespace mirovane::test
