#include "platform/notifications.hpp"

#include <gio/gio.h>

#include <memory>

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
Result<GRef<GDBusConnection>> connect_session() {
  GError* raw = nullptr;
  GChars address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorRef err(raw);
  if (!address) return fail("no session bus: {}", error_text(err.get()));
  raw = nullptr;
  GRef<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  err.reset(raw);
  if (!conn) return fail("cannot connect to the session bus: {}", error_text(err.get()));
  return conn;
}

}  // namespace

Result<std::uint32_t> notify(const Notification& note, std::chrono::milliseconds timeout) {
  auto conn = connect_session();
  if (!conn) return tl::make_unexpected(conn.error());

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The service's own defaults for everything but the texts: no replaced id, no icon,
  // no actions or hints, the server's expiry (-1).
  const std::string app = valid_utf8(note.app_name), title = valid_utf8(note.title), body = valid_utf8(note.body);
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), guint32{0}, "", title.c_str(), body.c_str(),
                                 &actions, &hints, gint32{-1});

  GError* raw = nullptr;
  GVariantRef reply(g_dbus_connection_call_sync(conn->get(), kService, kPath, kService, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(timeout.count()), nullptr, &raw));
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

}  // namespace mirovane::platform
