#include "platform/x11/input_method.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <gio/gio.h>

#include "platform/handle.hpp"
#include "platform/log.hpp"

namespace mirovane::platform::x11 {
namespace {

const log::Logger ime_log{"mirovane_client_lib::injector"};

constexpr const char* kFcitx = "org.fcitx.Fcitx5";
constexpr int kCallTimeoutMs = 2000;
// A program's own connection answers a ping on its bus thread, soon even when it is busy.
constexpr int kPeerTimeoutMs = 2000;

}  // namespace

struct InputMethodPath::Bus {
  GRef<GDBusConnection> connection;  // none without a session bus
  long pid = 0;                      // the process whose connections are listed
  std::vector<std::string> names;    // its unique names on the bus
  std::vector<std::string> silent;   // those that left a ping unanswered

  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* type, int timeout, GError** error = nullptr) {
    return g_dbus_connection_call_sync(connection.get(), dest, path, iface, method, args, type,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, error);
  }

  void list(long of) {
    pid = of;
    names.clear();
    silent.clear();
    GVariant* all = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, G_VARIANT_TYPE("(as)"), kCallTimeoutMs);
    if (!all) return;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(all, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                             kCallTimeoutMs);
      if (!owner) continue;
      guint32 found = 0;
      g_variant_get(owner, "(u)", &found);
      g_variant_unref(owner);
      if (static_cast<long>(found) == pid) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(all);
  }
};

InputMethodPath::InputMethodPath(Display* dpy) : dpy_(dpy) {
  xim_servers_ = XInternAtom(dpy_, "XIM_SERVERS", False);
}

InputMethodPath::~InputMethodPath() = default;

bool InputMethodPath::in_path() {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  const bool listed = XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), xim_servers_, 0, 64, False, XA_ATOM, &type,
                                         &format, &items, &after, &value) == Success &&
                      value && items > 0;
  bool fcitx = false;
  if (listed) {
    auto* atoms = reinterpret_cast<Atom*>(value);
    for (unsigned long i = 0; i < items && !fcitx; ++i)
      if (char* name = XGetAtomName(dpy_, atoms[i])) {
        fcitx = std::string(name).find("fcitx") != std::string::npos;
        XFree(name);
      }
  }
  if (value) XFree(value);
  fcitx_ = false;
  if (!listed) return false;
  if (!fcitx) return true;
  // fcitx5 knows whether the focused window has an input context: its input method is
  // named then, and empty otherwise.
  if (!bus_) {
    bus_ = std::make_unique<Bus>();
    GError* error = nullptr;
    bus_->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (error) {
      ime_log.debug("[inject] no session bus to ask fcitx5: {}", error->message);
      g_error_free(error);
    }
  }
  if (!bus_->connection) return true;
  fcitx_ = true;
  GVariant* reply = g_dbus_connection_call_sync(bus_->connection.get(), kFcitx, "/controller", "org.fcitx.Fcitx.Controller1",
                                                "CurrentInputMethod", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return true;
  const gchar* name = nullptr;
  g_variant_get(reply, "(&s)", &name);
  const bool focused = name && *name;
  g_variant_unref(reply);
  return focused;
}

bool InputMethodPath::round_trip(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (bus_ && bus_->connection) {
    // fcitx5 answers D-Bus calls in the order they reach it, so its answer to ours comes
    // after its answers to every key a window handed to it before.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count(), 1, kCallTimeoutMs));
    if (GVariant* reply = g_dbus_connection_call_sync(bus_->connection.get(), kFcitx, "/controller",
                                                      "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, nullptr)) {
      g_variant_unref(reply);
      return true;
    }
  }
  return false;
}

void InputMethodPath::through_process(long pid, std::chrono::steady_clock::time_point deadline) {
  if (!bus_ || !bus_->connection) return;
  if (bus_->pid != pid) bus_->list(pid);
  const auto names = bus_->names;
  for (const auto& name : names) {
    if (std::find(bus_->silent.begin(), bus_->silent.end(), name) != bus_->silent.end()) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    GError* error = nullptr;
    GVariant* reply = bus_->call(name.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                 static_cast<int>(std::min<std::int64_t>(left.count(), kPeerTimeoutMs)), &error);
    if (reply) {
      g_variant_unref(reply);
      continue;
    }
    // A connection that never reads its messages would cost its timeout at every look; one
    // that is gone means the process's connections changed: they are listed again.
    const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    ime_log.debug("[inject] connection {} of process {} answers no ping: {}", name, pid, error ? error->message : "");
    g_clear_error(&error);
    if (timed_out)
      bus_->silent.push_back(name);
    else
      bus_->pid = 0;
  }
}

}  // namespace mirovane::platform::x11
