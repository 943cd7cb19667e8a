// The input-method framework between our keys and the window that reads them, where one
// runs (platform-internal: includes Xlib). A toolkit with a framework's module hands each
// key event to the framework over D-Bus and handles it only when the framework hands it
// back, so a window's answer to _NET_WM_PING says it has read our keys and handed them
// over, not that it has had them back: the text lands 10 to 90 ms later, and Chromium
// finds a key's character only then, with the keymap of that moment. A spare key's last
// use is read once the framework has answered every key handed to it and the window has
// then answered a ping again.
// A framework is taken to be in the path where the display lists its XIM server; fcitx5
// also says, on the session bus, whether the focused window has an input context of its.
// Runs on the typing thread.
#pragma once

#include <chrono>
#include <memory>

#include <X11/Xlib.h>

namespace mirovane::platform::x11 {

// Where the framework cannot be asked: the longest a window was seen to take, after its
// ping answer, to have its keys back (90 ms), with room above it.
constexpr auto kUnaskedHold = std::chrono::milliseconds(150);

class InputMethodPath {
 public:
  explicit InputMethodPath(Display* dpy);
  ~InputMethodPath();
  InputMethodPath(const InputMethodPath&) = delete;
  InputMethodPath& operator=(const InputMethodPath&) = delete;

  // Whether a framework reads the keys of the window that has the focus now.
  bool in_path();
  // Waits until the framework has answered every key event handed to it before the call,
  // or until `deadline`: true when it answered, false when it cannot be asked (the caller
  // then waits kUnaskedHold).
  bool round_trip(std::chrono::steady_clock::time_point deadline);
  // Whether the framework found by the last in_path is fcitx5, asked on the session bus.
  bool through_fcitx() const { return fcitx_; }
  // Pings every connection process `pid` has on the session bus, one after the other,
  // until `deadline`: once one answers, the messages it had queued for the bus before are
  // on their way, and those the bus had for it before are in its hands. A connection that
  // leaves a ping unanswered is not asked again.
  void through_process(long pid, std::chrono::steady_clock::time_point deadline);

 private:
  Display* dpy_;
  Atom xim_servers_ = None;
  bool fcitx_ = false;
  struct Bus;
  std::unique_ptr<Bus> bus_;  // asked for at the first look at fcitx5
};

}  // namespace mirovane::platform::x11
