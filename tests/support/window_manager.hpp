// A window manager on the test's display, as users' desktops have: Debian's openbox with a
// copy of its own configuration, ready once the root's supporting-WM window names it, ended
// by its id. Windows are then reparented into frames (receiving_apps finds them there).
// Needs DISPLAY set (test::Xvfb).
#pragma once

#include "support/environment.hpp"

namespace mirovane::test {

class Openbox {
 public:
  Openbox();

 private:
  TempDir dir_;
  ChildProcess wm_;
};

// The name the running window manager gives itself; empty when none runs.
std::string window_manager_name();

}  // namespace mirovane::test
