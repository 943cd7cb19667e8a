/*
 * Runs a fcitx5 daemon for a test, asks it questions over D-Bus and controls it by signals to its
 * process group. The constructor writes the profile, spawns the daemon, waits until it is ready
 * and sets the module variables last. Queries share one helper that turns a failed call into null,
 * which the public methods turn into an exception.
 */
#include "support/fcitx_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

#include "support/input_methods.hpp"

namespace mirovane::test {
namespace {

using namespace std::chrono_literals;

// The controller's answer to `method` (no arguments); null when it does not answer.
GVariant* ask_controller(const char* method) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  // Gives up after 5000 ms, and the flag keeps the bus from starting a daemon to answer. The
  // caller must unref a non-null reply.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1",
                                                method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                                                &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

}  // namespace

Fcitx5::Fcitx5() {
  const auto config = dir_.path() / "config";
  std::filesystem::create_directories(config / "fcitx5");
  // The temporary stream closes at the end of this statement, so the profile is written out before
  // the daemon starts.
  std::ofstream(config / "fcitx5" / "profile") << R"([Groups/0]
Name=Default
Default Layout=us
DefaultIM=keyboard-us

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[GroupOrder]
0=Default
)";
  SpawnArguments spawned({"fcitx5", "--replace"}, {{"XDG_CONFIG_HOME", config.string()},
                                                   {"HOME", dir_.path().string()},
                                                   {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                                                   {"XDG_CACHE_HOME", (dir_.path() / "cache").string()}});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() / "fcitx5.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Stderr copies descriptor 1 once that points at the log; in the other order it would keep the
  // test's own.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, so `kill(-group_, ...)` works with the pid saved
  // below.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "fcitx5", &fa, &attr, spawned.argv(), spawned.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start fcitx5");
  group_ = pid;
  if (!wait_until(
          [&] {
            GVariant* answer = ask_controller("CurrentInputMethodGroup");
            if (answer) g_variant_unref(answer);
            return answer && xim_server_listed("@server=fcitx");
          },
          kPatience))
    throw std::runtime_error("fcitx5 did not come up");
  env_.set("GTK_IM_MODULE", "fcitx");
  env_.set("QT_IM_MODULE", "fcitx");
  env_.set("XMODIFIERS", "@im=fcitx");
}

Fcitx5::~Fcitx5() {
  kill(-group_, SIGTERM);
  kill(-group_, SIGCONT);  // a stopped daemon takes its signal once continued
  // Up to 500 tries 10 ms apart, about 5 s, before SIGKILL and a blocking wait.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(group_, nullptr, WNOHANG) == group_) break;
    std::this_thread::sleep_for(10ms);
    if (i == 499) {
      kill(-group_, SIGKILL);
      waitpid(group_, nullptr, 0);
    }
  }
  kill(-group_, SIGKILL);  // helpers that outlived it
}

std::string Fcitx5::input_method() {
  GVariant* answer = ask_controller("CurrentInputMethod");
  if (!answer) throw std::runtime_error("fcitx5 does not answer");
  const gchar* name = nullptr;
  // `&s` borrows the string from the reply, so it is copied before the unref.
  g_variant_get(answer, "(&s)", &name);
  std::string out = name ? name : "";
  g_variant_unref(answer);
  return out;
}

int Fcitx5::state() {
  GVariant* answer = ask_controller("State");
  if (!answer) throw std::runtime_error("fcitx5 does not answer");
  gint32 state = 0;
  g_variant_get(answer, "(i)", &state);
  g_variant_unref(answer);
  return state;
}

// While stopped, a controller call runs into its 5000 ms limit, and input_method() and state()
// throw.
void Fcitx5::stop() { kill(-group_, SIGSTOP); }

void Fcitx5::carry_on() { kill(-group_, SIGCONT); }

std::string Fcitx5::module(AppKind kind) {
  switch (kind) {
    case AppKind::Gtk:
    case AppKind::Chromium:
    // The slash anchors the name's start: without it this text would also occur inside Gtk4's
    // libim-fcitx5.so.
    case AppKind::Firefox: return "/im-fcitx5.so";
    case AppKind::Gtk4: return "libim-fcitx5.so";
    case AppKind::Qt: return "libfcitx5platforminputcontextplugin.so";
    case AppKind::Xterm: return "";
  }
  return "";
}

}  // namespace mirovane::test
