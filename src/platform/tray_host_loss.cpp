/*
 * Calls lost_ when a tray host has gone or may have gone. It listens to the watcher's bus name, to
 * clients leaving the bus, to the watcher's own signal and, on X11, to the embedded tray's
 * selection. A departing client proves nothing by itself, so that path calls lost_ from two
 * timers. One loss can reach lost_ several times, by different paths.
 */
#include "platform/tray_host_loss.hpp"

#include <string>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/handle.hpp"
#include "platform/main_thread.hpp"
#include "platform/tray_host_registration.hpp"

namespace mirovane::platform {
namespace {

// A watcher updates what it answers once it has seen the client go; asked twice, the
// second time for a watcher slow to do so.
constexpr guint kFirstCheckMs = 500;
constexpr guint kSecondCheckMs = 3000;

}  // namespace

std::shared_ptr<TrayHostLoss> TrayHostLoss::watch(std::function<void()> lost) {
  std::shared_ptr<TrayHostLoss> self(new TrayHostLoss(std::move(lost)));
  // Kept out of the constructor because start() calls shared_from_this(), which needs a shared_ptr
  // that already owns the object.
  self->start();
  return self;
}

void TrayHostLoss::start() {
  watcher_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto me = lock_data<TrayHostLoss>(data)) me->watcher_present_ = true;
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto me = lock_data<TrayHostLoss>(data);
        // GLib also reports the name as vanished when it has no owner at the start; without the
        // flag that would count as a loss.
        if (!me || !me->watcher_present_) return;
        me->watcher_present_ = false;
        me->lost_();
      },
      weak_data(shared_from_this()), free_data<TrayHostLoss>);

  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_) {
    name_signal_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          auto me = lock_data<TrayHostLoss>(data);
          if (!me || !me->watcher_present_ || !g_variant_is_of_type(args, G_VARIANT_TYPE("(sss)"))) return;
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          g_variant_get(args, "(&s&s&s)", &name, &old_owner, &new_owner);
          // An old owner with no new one means the name was given up: (":1.42", ":1.42", "")
          // passes, while a new client's ("":1.50"", "", ":1.50") does not.
          if (*old_owner && !*new_owner) me->check_later();
        },
        weak_data(shared_from_this()), free_data<TrayHostLoss>);
    host_signal_ = g_dbus_connection_signal_subscribe(
        bus_, kStatusNotifierWatcher, kStatusNotifierWatcher, "StatusNotifierHostUnregistered", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          if (auto me = lock_data<TrayHostLoss>(data)) me->lost_();
        },
        weak_data(shared_from_this()), free_data<TrayHostLoss>);
  }

  // Where the embedded tray's selection changes owner, GDK says so (through XFixes).
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // Each X screen has its own tray selection; screen 0 gives "_NET_SYSTEM_TRAY_S0".
    std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, gdk_atom_intern(selection.c_str(), FALSE));
    // GTK owns the clipboard object, so a reference of our own keeps it valid until the handler is
    // disconnected.
    embedded_selection_ = G_OBJECT(g_object_ref(clipboard));
    embedded_handler_ = g_signal_connect_data(
        clipboard, "owner-change",
        G_CALLBACK(+[](GtkClipboard*, GdkEventOwnerChange* event, gpointer data) {
          auto me = lock_data<TrayHostLoss>(data);
          // A null owner means that nobody holds the selection now; a direct change to another
          // owner is not reported.
          if (me && event && !event->owner) me->lost_();
        }),
        weak_data(shared_from_this()), [](gpointer data, GClosure*) { free_data<TrayHostLoss>(data); },
        G_CONNECT_DEFAULT);
  }
}

void TrayHostLoss::check_later() {
  auto schedule = [this](GSource*& source, guint ms) {
    // Replaces a timer still pending, so a burst shares one pair of checks: clients leaving at 0
    // and 200 ms lead to checks at about 700 and 3200 ms.
    drop_timer(source);
    source = weak_timeout<[](TrayHostLoss& me) { me.lost_(); }>(shared_from_this(), ms);
  };
  schedule(soon_, kFirstCheckMs);
  schedule(later_, kSecondCheckMs);
}

TrayHostLoss::~TrayHostLoss() {
  // The callbacks hold weak references: from here on they find nothing.
  auto release = [watch = watcher_watch_, bus = bus_, name_signal = name_signal_, host_signal = host_signal_,
                  soon = soon_, later = later_, selection = embedded_selection_, handler = embedded_handler_]() mutable {
    if (watch) g_bus_unwatch_name(watch);
    if (bus && name_signal) g_dbus_connection_signal_unsubscribe(bus, name_signal);
    if (bus && host_signal) g_dbus_connection_signal_unsubscribe(bus, host_signal);
    // Dropped after both unsubscriptions, which still use the connection.
    if (bus) g_object_unref(bus);
    drop_timer(soon);
    drop_timer(later);
    if (selection && handler) g_signal_handler_disconnect(selection, handler);
    if (selection) g_object_unref(selection);
  };
  if (is_main_thread()) release();
  else on_main(std::move(release));
}

}  // namespace mirovane::platform
