#include "platform/single_instance.hpp"

#include <gio/gio.h>

#include "platform/handle.hpp"
#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger instance_log{"mirovane_client_lib"};

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kInterfaceXml = R"(
<node><interface name="org.freedesktop.Application">
  <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
</interface></node>)";
// RequestName's flag and answers (the D-Bus specification's numbers).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
// An owner that leaves while it is asked is asked again after the name is claimed anew;
// a name that keeps changing hands this often is not settling.
constexpr int kAttempts = 3;

// "com.example.app" → "/com/example/app", as the interface's convention has it.
std::string object_path_for(std::string_view name) {
  std::string path = "/";
  for (char c : name) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

}  // namespace

struct SingleInstance::Impl {
  GRef<GDBusConnection> bus;
  guint registration = 0;
  bool owner = false;
  ActivateHandler handler;

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string startup_id;
    if (g_strcmp0(method, "Activate") == 0) {
      GVariantRef platform_data(g_variant_get_child_value(params, 0));
      const char* id = nullptr;
      if (g_variant_lookup(platform_data.get(), "desktop-startup-id", "&s", &id) && id) startup_id = id;
    }
    // Answered first: the launch that asks ends on the answer, whatever showing takes.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    instance_log.info("Another launch asked for the window");
    if (self->handler) self->handler(startup_id);
  }
};

Result<SingleInstance> SingleInstance::claim(std::string_view name, const std::string& startup_id,
                                             std::chrono::milliseconds patience) {
  auto impl = std::make_shared<Impl>();
  GError* raw = nullptr;
  impl->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorRef err(raw);
  if (!impl->bus) {
    instance_log.info("No session bus, so no other launch can find this one: {}", error_text(err.get()));
    return SingleInstance(Role::First, std::move(impl));
  }
  const std::string bus_name(name), path = object_path_for(name);
  const int timeout = static_cast<int>(patience.count());

  // Served before the name is ours, so the first activation that the name brings finds it.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  static const GDBusInterfaceVTable vtable{&Impl::method_call, nullptr, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(impl->bus.get(), path.c_str(),
                                                         g_dbus_node_info_lookup_interface(node, kInterface), &vtable,
                                                         impl.get(), nullptr, nullptr);
  g_dbus_node_info_unref(node);

  std::string last_failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    raw = nullptr;
    GVariantRef owned(g_dbus_connection_call_sync(
        impl->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout,
        nullptr, &raw));
    err.reset(raw);
    if (!owned) {
      // Nobody can hand over to this program then, and it runs as it did before.
      instance_log.warn("Cannot own the name {} on the session bus: {}", bus_name, error_text(err.get()));
      return SingleInstance(Role::First, std::move(impl));
    }
    guint32 answer = 0;
    g_variant_get(owned.get(), "(u)", &answer);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      impl->owner = true;
      return SingleInstance(Role::First, std::move(impl));
    }

    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (!startup_id.empty()) g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
    raw = nullptr;
    GVariantRef activated(g_dbus_connection_call_sync(impl->bus.get(), bus_name.c_str(), path.c_str(), kInterface,
                                                      "Activate", g_variant_new("(a{sv})", &data), nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &raw));
    err.reset(raw);
    if (activated) {
      g_dbus_connection_unregister_object(impl->bus.get(), impl->registration);
      impl->registration = 0;
      return SingleInstance(Role::HandedOver, std::move(impl));
    }
    if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
      return fail(ErrorKind::Unreachable, "the running program did not answer within {} ms", patience.count());
    // Gone meanwhile (it was quitting, or restarting itself): the name is free again.
    if (err) g_dbus_error_strip_remote_error(err.get());
    last_failure = error_text(err.get());
  }
  return fail(ErrorKind::Unreachable, "cannot reach the running program: {}", last_failure);
}

bool SingleInstance::holds_name() const { return impl_->owner; }

void SingleInstance::on_activate(ActivateHandler handler) { impl_->handler = std::move(handler); }

}  // namespace mirovane::platform
