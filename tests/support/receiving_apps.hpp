// Real applications receiving typed text, each spending a given time on every key press:
// a GTK 3 and a GTK 4 text view and a Qt 5 editor (the small programs in
// tests/receivers), a textarea in Debian's Chromium and in Firefox ESR, and a program
// reading its terminal raw in xterm. What they show is read from what they report (the
// programs write their text after each change, the Firefox page posts it to a loopback
// server of the test) or over the DevTools protocol (Chromium), never inferred from the
// keys sent. Each runs on the display in $DISPLAY, in the environment of the test process
// (an input-method rig's module variables included) with `env` set over it, and is ended
// by its id (with its own processes, as a group). Each runs in a process group of its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirovane::test {

// What an application shows no longer says anything about the typing: something outside
// the test ended the process that held its text (the kernel's out-of-memory killer, say).
struct ReceiverLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class AppKind { Gtk, Qt, Chromium, Firefox, Xterm, Gtk4 };
const char* app_name(AppKind kind);

class ReceivingApp {
 public:
  // Starts the application with its window shown, or throws; `env` is set in its
  // environment over the test's (an input method's module variables).
  static std::unique_ptr<ReceivingApp> start(AppKind kind, std::chrono::milliseconds busy,
                                             const std::map<std::string, std::string>& env = {});
  virtual ~ReceivingApp() = default;

  unsigned long window() const { return window_; }
  // The id of its (first) process, which leads its process group.
  int pid() const { return group_; }
  // Gives it the keyboard focus, as a window manager would, once its window is viewable.
  void focus();
  // Its text now.
  virtual std::string text() = 0;
  // The composition the input method shows in its text field now (the GTK 3 receiver
  // only; "" for the others).
  virtual std::string composition() { return {}; }
  // Empties its text and waits until it shows that.
  virtual void clear() = 0;
  // Takes the focus from its text field and gives it back every few milliseconds (on), as
  // a toolkit moving the focus between windows of its own does, or keeps it there (off);
  // waits until it does. The GTK 4 receiver only.
  virtual void blink_focus(bool on);
  // Takes the focus from its text field until blink_focus(false) gives it back; waits
  // until it did. The GTK 4 receiver only.
  virtual void drop_focus();
  // Whether it takes keys now (the X focus is all a program needs; a page must be focused).
  virtual bool has_focus() { return true; }
  // Waits until its text is `expected`, or has not changed for `quiet`; answers the text.
  std::string wait_for(const std::string& expected, std::chrono::milliseconds quiet);
  // Whether one of its processes has loaded a library whose file name contains `name`
  // ("im-fcitx5.so"): an input-method module really in the path.
  bool loads(const std::string& name) const;
  // Stops its processes (SIGSTOP to its group), as a hung or suspended application is, and
  // lets them go on (SIGCONT). Its text cannot be read while it is stopped.
  void stop_reading();
  void go_on();

 protected:
  unsigned long window_ = 0;
  int group_ = -1;  // its process group
};

// Where two texts part, briefly: a long passage printed whole hides the fault.
std::string first_difference(const std::string& got, const std::string& want);

}  // namespace mirovane::test
