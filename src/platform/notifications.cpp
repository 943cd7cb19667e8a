#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/handle.hpp"

namespace mirovane::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// D-Bus strings must be UTF-8; a body carrying a server's raw bytes would otherwise make
// the call itself invalid. Valid text passes through unchanged.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  GChars fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return fixed.get();
}

// A connection of our own rather than the process-wide session singleton: a call from
// any thread never depends on a main loop running, and a bus that went away is not kept.
// The cancellable ends the connection steps (socket, authentication) at the deadline.
Result<GRef<GDBusConnection>> connect_session(GCancellable* cancel) {
  GError* raw = nullptr;
  GChars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &raw));
  GErrorRef err(raw);
  if (!address) return fail("no session bus: {}", error_text(err.get()));
  raw = nullptr;
  GRef<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &raw));
  err.reset(raw);
  if (!conn) return fail("cannot connect to the session bus: {}", error_text(err.get()));
  return conn;
}

Result<std::uint32_t> deliver(const Notification& note, std::chrono::milliseconds timeout, GCancellable* cancel) {
  auto conn = connect_session(cancel);
  if (!conn) return tl::make_unexpected(conn.error());

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The service's own defaults for everything but the texts and the replaced id: no
  // icon, no actions or hints, the server's expiry (-1).
  const std::string app = valid_utf8(note.app_name), title = valid_utf8(note.title), body = valid_utf8(note.body);
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), guint32{note.replaces_id}, "", title.c_str(), body.c_str(),
                                 &actions, &hints, gint32{-1});

  GError* raw = nullptr;
  GVariantRef reply(g_dbus_connection_call_sync(conn->get(), kService, kPath, kService, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(timeout.count()), cancel, &raw));
  GErrorRef err(raw);
  g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
  if (!reply) {
    if (err) g_dbus_error_strip_remote_error(err.get());
    return fail("cannot show the notification: {}", error_text(err.get()));
  }
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return id;
}

// What the delivering thread hands back; shared, since the caller may stop waiting first.
struct Delivery {
  std::mutex m;
  std::condition_variable done;
  std::optional<Result<std::uint32_t>> result;
};

}  // namespace

Result<std::uint32_t> notify(const Notification& note, std::chrono::milliseconds timeout) {
  // The delivery runs on a thread of its own so that the caller's wait ends at the
  // deadline whatever the bus does: GLib's greeting of the bus ("Hello") takes no
  // cancellable and waits up to its own 25 seconds. The cancellable ends every other step.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GRef<GCancellable> cancel(g_cancellable_new());
  auto delivery = std::make_shared<Delivery>();
  try {
    std::thread([note, timeout, delivery, cancel = GRef<GCancellable>(G_CANCELLABLE(g_object_ref(cancel.get())))] {
      auto result = deliver(note, timeout, cancel.get());
      std::scoped_lock l(delivery->m);
      delivery->result = std::move(result);
      delivery->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Delivered here instead, the greeting could hold the caller far past its deadline.
    return fail("cannot show the notification: failed to spawn thread");
  }
  std::unique_lock l(delivery->m);
  if (!delivery->done.wait_until(l, deadline, [&] { return delivery->result.has_value(); })) {
    g_cancellable_cancel(cancel.get());
    return fail("cannot show the notification: no answer within {} ms", timeout.count());
  }
  return std::move(*delivery->result);
}

}  // namespace mirovane::platform
