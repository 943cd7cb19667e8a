// A window manager on the test's X server, as a desktop has: Debian's openbox, with a copy
// of its default configuration, in a process group of its own. Windows are then
// reparented into its frames.
#pragma once

#include <string>

#include "support/environment.hpp"

namespace mirovane::test {

class Openbox {
 public:
  // Starts it on $DISPLAY and waits until it manages the screen; throws when it does not.
  Openbox();
  ~Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

 private:
  TempDir dir_;
  ChildProcess wm_;
};

// The name the running window manager gives itself on $DISPLAY; empty when none runs.
std::string window_manager_name();

}  // namespace mirovane::test
