#include "platform/x11/input_method.hpp"

#include <algorithm>
#include <string>

#include <X11/Xatom.h>
#include <gio/gio.h>

#include "platform/handle.hpp"
#include "platform/log.hpp"

namespace mirovane::platform::x11 {
namespace {

const log::Logger ime_log{"mirovane_client_lib::injector"};

constexpr const char* kFcitx = "org.fcitx.Fcitx5";
constexpr int kCallTimeoutMs = 2000;

}  // namespace

struct InputMethodPath::Bus {
  GRef<GDBusConnection> connection;  // none without a session bus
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

}  // namespace mirovane::platform::x11
