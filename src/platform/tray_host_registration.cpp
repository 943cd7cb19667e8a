#include "platform/tray_host_registration.hpp"

#include "platform/handle.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"

namespace mirovane::platform {
namespace {
const log::Logger host_log{"mirovane_client_lib"};

constexpr const char* kWatcherName = kStatusNotifierWatcher;
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long the indicator has, once a tray host is on the bus, to report itself connected
// before its item is announced to the host here; and how many times a not yet exported
// item is looked for again.
constexpr guint kHostCheckMs = 1000;
constexpr int kMaxItemLookups = 5;

}  // namespace

std::optional<bool> status_notifier_host_registered(std::chrono::milliseconds timeout) {
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return std::nullopt;
  GVariantRef reply(g_dbus_connection_call_sync(
      bus.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr, nullptr));
  if (!reply) return std::nullopt;
  GVariantRef value;
  {
    GVariant* raw = nullptr;
    g_variant_get(reply.get(), "(v)", &raw);
    value.reset(raw);
  }
  // A watcher that answers something else knows of no host we could count on.
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

TrayHostRegistration::TrayHostRegistration(GObject* indicator) : indicator_(G_OBJECT(g_object_ref(indicator))) {}

std::shared_ptr<TrayHostRegistration> TrayHostRegistration::watch(GObject* indicator) {
  std::shared_ptr<TrayHostRegistration> self(new TrayHostRegistration(indicator));
  self->host_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
        if (auto me = lock_data<TrayHostRegistration>(data)) me->host_appeared(connection, owner);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto me = lock_data<TrayHostRegistration>(data)) me->host_vanished();
      },
      weak_data(self), free_data<TrayHostRegistration>);
  return self;
}

TrayHostRegistration::~TrayHostRegistration() {
  GObject* object = indicator_;
  guint watch = host_watch_;
  GSource* check = host_check_;
  GDBusConnection* connection = bus_;
  if (check) g_source_destroy(check);
  auto release = [object, watch, check, connection] {
    if (watch) g_bus_unwatch_name(watch);
    if (check) g_source_unref(check);
    if (connection) g_object_unref(connection);
    g_object_unref(object);
  };
  if (is_main_thread()) release();
  else on_main(release);
}

// A library without the property counts as connected: there is nothing to judge by.
bool TrayHostRegistration::connected() const {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected")) return true;
  gboolean value = FALSE;
  g_object_get(indicator_, "connected", &value, nullptr);
  return value;
}

// The object path of the item the library exports: its menu is exported beneath it, as
// "<item>/Menu". Empty when the library does not tell.
std::string TrayHostRegistration::item_path() const {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "dbus-menu-server")) return {};
  GObject* raw_server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &raw_server, nullptr);
  GRef<GObject> server(raw_server);
  if (!server) return {};
  gchar* raw = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(server.get()), "dbus-object"))
    g_object_get(server.get(), "dbus-object", &raw, nullptr);
  GChars menu_path(raw);
  constexpr std::string_view suffix = "/Menu";
  std::string_view path = menu_path ? menu_path.get() : "";
  if (path.size() <= suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return {};
  std::string item(path.substr(0, path.size() - suffix.size()));
  return g_variant_is_object_path(item.c_str()) ? item : std::string();
}

void TrayHostRegistration::host_appeared(GDBusConnection* connection, const char* owner) {
  host_vanished();
  bus_ = G_DBUS_CONNECTION(g_object_ref(connection));
  host_ = owner ? owner : "";
  ++host_generation_;
  item_lookups_ = 0;
  schedule_host_check();
}

void TrayHostRegistration::host_vanished() {
  cancel_host_check();
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
  host_.clear();
}

void TrayHostRegistration::cancel_host_check() { drop_timer(host_check_); }

void TrayHostRegistration::schedule_host_check() {
  cancel_host_check();
  host_check_ = weak_timeout<&TrayHostRegistration::check_host>(shared_from_this(), kHostCheckMs);
}

// A one-shot D-Bus call whose answer reaches `done` on the main thread, unless the watch
// is gone or the host has changed meanwhile.
void TrayHostRegistration::call(const char* dest, const char* path, const char* iface, const char* method,
                                GVariant* args, CallDone done) {
  struct Pending {
    std::weak_ptr<TrayHostRegistration> me;
    unsigned generation;
    CallDone done;
  };
  g_dbus_connection_call(
      bus_, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* raw = nullptr;
        GVariantRef reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
        GErrorRef error(raw);
        auto me = pending->me.lock();
        if (me && me->bus_ && me->host_generation_ == pending->generation)
          (me.get()->*pending->done)(reply.get(), error.get());
      },
      new Pending{weak_from_this(), host_generation_, done});
}

void TrayHostRegistration::check_host() {
  // The source has fired and is done with.
  if (host_check_) g_source_unref(host_check_);
  host_check_ = nullptr;
  if (!bus_ || connected()) return;
  // Look the item up on the bus first: the host reads it as soon as it hears of it.
  std::string path = item_path();
  if (path.empty()) {
    host_log.warn("The tray indicator has not reached the tray host, and its item is unknown");
    return;
  }
  const char* self = g_dbus_connection_get_unique_name(bus_);
  if (!self) return;
  call(self, path.c_str(), "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
       &TrayHostRegistration::item_found);
}

void TrayHostRegistration::item_found(GVariant*, GError* error) {
  if (connected()) return;
  if (error) {
    if (++item_lookups_ < kMaxItemLookups) return schedule_host_check();
    host_log.warn("The tray indicator has not reached the tray host, and its item is not on the bus: {}",
            error_text(error));
    return;
  }
  std::string path = item_path();
  host_log.info("The tray indicator has not reached the tray host: registering its item {} from here", path);
  registered_here_ = true;
  call(host_.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()),
       &TrayHostRegistration::registered);
}

void TrayHostRegistration::registered(GVariant*, GError* error) {
  if (error) host_log.warn("The tray host refused the tray item: {}", error_text(error));
}

}  // namespace mirovane::platform
