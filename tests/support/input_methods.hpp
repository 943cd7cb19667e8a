// Input-method frameworks on the test's own desktop, as a user's session runs them: the
// IBus daemon on the X server in $DISPLAY and the session bus in $DBUS_SESSION_BUS_ADDRESS,
// with its XIM server, keeping its settings under the test's $XDG_CONFIG_HOME (a
// PrivateHome). A receiver started with `receiver_env()` goes through it; whether it
// really does is read from the modules the receiver's process has loaded.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"

namespace mirovane::test {

// One setting written before the daemon starts, where its engines read theirs:
// `gsettings set SCHEMA KEY VALUE`.
struct ImSetting {
  std::string schema, key, value;
};

// The engines tried: the default keyboard engine and two in a conversion mode.
inline constexpr const char* kIbusKeyboardEngine = "xkb:us::eng";
inline constexpr const char* kIbusAnthy = "anthy";
inline constexpr const char* kIbusPinyin = "libpinyin";
// Anthy in hiragana mode (its default, 3, is Latin).
inline const ImSetting kAnthyHiragana{"org.freedesktop.ibus.engine.anthy.common", "input-mode", "0"};

// Whether the root window of $DISPLAY lists the XIM server `name` ("@server=ibus"): a
// program that reaches a framework over XIM (xterm) and starts before that finds none.
bool xim_server_listed(std::string_view name);

class IbusDaemon {
 public:
  // Writes `settings`, starts the daemon in a process group of its own and waits until
  // it answers and `engine` is the engine in use; throws when it does not.
  explicit IbusDaemon(const std::string& engine = kIbusKeyboardEngine, const std::vector<ImSetting>& settings = {});
  // Ends its process group.
  ~IbusDaemon();
  IbusDaemon(const IbusDaemon&) = delete;
  IbusDaemon& operator=(const IbusDaemon&) = delete;

  // The environment a receiver needs to go through it (the module variables), and that
  // the `ibus` tool and the daemon itself are run with.
  static std::map<std::string, std::string> receiver_env();
  // Its bus address, as `ibus address` prints it.
  std::string address() const;
  // The engine in use now ("" when none), and a change of it.
  std::string engine() const;
  void set_engine(const std::string& name) const;
  // Waits until the engine in use is `name`; false when it never is.
  bool wait_for_engine(const std::string& name) const;
  // The method calls and signals seen on its bus since the watch began (`dbus-monitor`):
  // begin_watch() returns once the monitor sees calls, watched() gives what it printed.
  void begin_watch();
  std::string watched() const;
  // Waits, while watching, until an application's input context is given the focus (a
  // window's toolkit tells IBus a moment after the window has it); false if none is.
  bool wait_for_focused_context() const;
  // The daemon's process (SIGSTOP stalls it as a starved machine does).
  int pid() const { return daemon_.pid(); }

 private:
  std::string run_ibus(const std::vector<std::string>& args) const;
  void start_xim_server(const std::map<std::string, std::string>& env);

  TempDir logs_;
  ChildProcess daemon_;
  ChildProcess xim_;
  ChildProcess monitor_;
  ScopedEnv env_;
};

// Whether process `pid` has a shared object whose file name is `module` mapped, as a
// receiver has once its toolkit loaded the framework's module.
bool loads_module(int pid, std::string_view module);

// The framework's module file each toolkit loads.
inline constexpr const char* kIbusGtk3Module = "im-ibus.so";
inline constexpr const char* kIbusGtk4Module = "libim-ibus.so";
inline constexpr const char* kIbusQt5Module = "libibusplatforminputcontextplugin.so";

}  // namespace mirovane::test
