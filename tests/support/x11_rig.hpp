// X11 test rig: a receiver window that records the text it is typed (reading the keymap
// the way toolkits do: fetched afresh after each mapping change, so a spare key remapped
// too early shows up as a wrong character), an emulated physical keyboard (XTest on the
// "Xvfb keyboard" device, not the XTest device our typing uses), and layout switching.
// Header-only so unit executables of several folders can use it.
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

class ReceiverWindow {
 public:
  explicit ReceiverWindow(std::chrono::microseconds per_event = std::chrono::microseconds(1500))
      : per_event_(per_event) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("receiver: no display");
    int op, ev, err, major = XkbMajorVersion, minor = XkbMinorVersion;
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
  std::string text() const {
    std::scoped_lock l(m_);
    return text_;
  }
  void clear() {
    std::scoped_lock l(m_);
    text_.clear();
  }
  // Waits until the text stops changing for a while, then answers it.
  std::string settled(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) {
    std::string last = text();
    auto since = std::chrono::steady_clock::now();
    auto deadline = since + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = text();
      if (now != last) last = now, since = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - since > quiet) break;
    }
    return last;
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
  std::thread thread_;
  mutable std::mutex m_;
  std::string text_;
  std::chrono::steady_clock::time_point last_key_at_{};
};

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

}  // namespace mirovane::test
