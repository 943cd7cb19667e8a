// A window manager on the private display, as users' desktops have one (openbox or
// mutter), and what it tells of a client window: its ICCCM state as the manager keeps it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/environment.hpp"

namespace mirovane::test {

class WindowManager {
 public:
  enum class Kind { Openbox, Mutter };
  // Starts it on DISPLAY; `scratch` holds its configuration. ready() says whether it owns
  // the screen (waited for here).
  WindowManager(Kind kind, const std::filesystem::path& scratch);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ready() const { return ready_; }

 private:
  ChildProcess process_;
  bool ready_ = false;
};

// Openbox with its configuration in a folder of its own; throws when it never manages the
// screen.
class Openbox {
 public:
  Openbox();

 private:
  TempDir dir_;
  WindowManager wm_;
};

// The name the running window manager gives itself on DISPLAY; empty when none runs.
std::string window_manager_name();

// The state of a top-level client window titled `title` that the manager has managed
// (it carries WM_STATE): "Normal" and viewable, "Iconic" (minimised), "Withdrawn" (hidden
// by the program); none when there is no such window (never made, or destroyed).
// Searched on DISPLAY through a connection of its own.
std::optional<std::string> managed_window_state(const std::string& title);
// The X id of that window, 0 when none.
unsigned long managed_window(const std::string& title);
// Sends `window` what a window manager sends when the user closes it with its title bar
// (WM_DELETE_WINDOW); false without a display.
bool send_close_request(unsigned long window);

}  // namespace mirovane::test
