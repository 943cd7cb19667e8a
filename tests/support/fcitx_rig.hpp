// fcitx5 on the test's own X server and session bus, as a desktop runs it: a profile of
// its own (one group, layout us, input method keyboard-us) in a private XDG_CONFIG_HOME,
// `fcitx5 --replace` in a process group of its own, ready once its controller answers on
// the bus and its XIM server is on the root window. While it lives the environment holds
// the module variables (GTK_IM_MODULE, QT_IM_MODULE, XMODIFIERS), so the receivers started
// then go through it; a test checks that they do with ReceivingApp::loads(module(kind)).
// Needs DISPLAY and DBUS_SESSION_BUS_ADDRESS set (test::Xvfb, test::DbusSession).
#pragma once

#include <string>

#include "support/environment.hpp"
#include "support/receiving_apps.hpp"

namespace mirovane::test {

class Fcitx5 {
 public:
  Fcitx5();
  ~Fcitx5();
  Fcitx5(const Fcitx5&) = delete;
  Fcitx5& operator=(const Fcitx5&) = delete;

  // The input method of the focused input context (its controller's answer), or of the
  // group when none has the focus.
  std::string input_method();
  // The controller's state: 0 none focused, 1 the input method off, 2 on.
  int state();
  // Stops fcitx5 (SIGSTOP of its process group), as a busy or swapped-out daemon holds the
  // keys handed to it; carry_on continues it.
  void stop();
  void carry_on();
  // The part of the file name of the library that puts fcitx5 in `kind`'s path; empty for
  // xterm, which reaches it over XIM.
  static std::string module(AppKind kind);

 private:
  TempDir dir_;
  int group_ = -1;
  ScopedEnv env_;
};

}  // namespace mirovane::test
