/*
 * Gives GTK tests a private display and bus, and serves fake desktop services on the session bus
 * from threads of their own. Each fake hands a setup function to BusService::start(), which runs
 * it on the new thread to export an object and take a bus name before the constructor returns.
 * GDBus then calls the BusCallbacks functions on that thread, and they keep records under the
 * fake's mutex for the test thread to copy. The tray reader also calls outwards, over the same
 * connection. The bus address must be in the environment before a fake is created.
 */
#include "support/desktop_bus.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/main_thread.hpp"

namespace mirovane::test {

// The order matters: the display and bus are up and the environment is set before GTK initialises,
// because GTK picks its backend and display then. Later calls skip both statics and only mark the
// calling thread again.
void ensure_desktop() {
  struct Desktop {
    ScopedEnv env;
    Xvfb x;
    DbusSession bus;
    Desktop() {
      env.set("NO_AT_BRIDGE", "1");
      env.set("GTK_A11Y", "none");
      // With a Wayland display still named, GTK could connect to the developer's own session
      // instead of the private X server.
      env.unset("WAYLAND_DISPLAY");
      env.set("GDK_BACKEND", "x11");
    }
  };
  // Kept until exit (its destructor ends the two servers then): GTK stays bound to
  // this display and bus.
  static Desktop desktop;
  // If the initialiser throws, the static stays unset and the next call tries again, with the same
  // desktop.
  static const bool initialised = [] {
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) throw std::runtime_error("gtk_init failed on the private display");
    return true;
  }();
  (void)initialised;
  platform::mark_main_thread();
}

bool main_context_pending() { return g_main_context_pending(nullptr); }

void drain_main_context(std::chrono::milliseconds limit) {
  // Giving up at the limit is silent; a caller that must know can ask main_context_pending()
  // afterwards.
  run_until([] { return !g_main_context_pending(nullptr); }, limit);
}

// ---------------------------------------------------------------------------------------

struct BusService::Loop {
  // A context apart from the default one, so that turning the default context in a test never runs
  // the service's handlers.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

BusService::~BusService() { stop(); }

// Blocks until the thread reports through `ready`, which is a local of this call captured by
// reference. The thread therefore has to set it exactly once, on failure here or from the idle
// callback on success.
void BusService::start(std::function<bool(void*)> setup) {
  loop_ = std::make_unique<Loop>();
  std::promise<bool> ready;
  auto started = ready.get_future();
  loop_->context = g_main_context_new();
  loop_->loop = g_main_loop_new(loop_->context, FALSE);
  loop_->thread = std::thread([this, &ready, setup] {
    // GDBus delivers calls and signals to the context that is the thread's default at
    // registration. Without this push, the handlers set up below would wait for the default main
    // context instead of this loop.
    g_main_context_push_thread_default(loop_->context);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusConnection* conn = nullptr;
    if (address) {
      // Opens a connection of its own rather than taking GLib's shared one, so the service has its
      // own unique name and stop() can close it without cutting off the code under test. The
      // message bus flag makes GDBus do the Hello exchange that a bus expects first.
      conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(address);
    }
    if (err) g_error_free(err);
    // Stored before `setup` runs, so that stop() can close the connection even when the setup
    // fails.
    connection_ = conn;
    if (!conn || !setup(conn)) {
      ready.set_value(false);
      g_main_context_pop_thread_default(loop_->context);
      return;
    }
    // Ready only once the loop runs: a quit from stop() before g_main_loop_run() would be
    // lost, and the thread would never end.
    GSource* running = g_idle_source_new();
    g_source_set_callback(
        running,
        [](gpointer p) -> gboolean {
          static_cast<std::promise<bool>*>(p)->set_value(true);
          return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    g_source_attach(running, loop_->context);
    g_source_unref(running);
    g_main_loop_run(loop_->loop);
    g_main_context_pop_thread_default(loop_->context);
  });
  if (!started.get()) {
    // Joins the thread and frees the loop before the exception leaves. It would otherwise destroy
    // the derived object's members before the base destructor got to stop anything.
    stop();
    throw std::runtime_error("the fake bus service did not start");
  }
}

void BusService::stop() {
  // A null loop means never started or already stopped. Both the derived and the base destructor
  // call this, so the second call has to do nothing.
  if (!loop_) return;
  g_main_loop_quit(loop_->loop);
  // After the join nothing dispatches the context any more, so no handler can run while the
  // connection and the loop are taken down.
  if (loop_->thread.joinable()) loop_->thread.join();
  if (connection_) {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(connection_), nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  g_main_loop_unref(loop_->loop);
  // Sources still attached go with the context; a delayed answer that never fired gives up its
  // invocation then.
  g_main_context_unref(loop_->context);
  loop_.reset();
}

namespace {

// Asks the bus for the name and waits for the verdict. Because the request does not queue, a name
// that another process holds makes this false at once, and the fake's constructor then throws.
bool own_name(GDBusConnection* conn, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

GDBusInterfaceInfo* interface_from(const char* xml, const char* name) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node) throw std::runtime_error("bad introspection data");
  // The lookup only lends the interface, which belongs to the node. The extra reference keeps it
  // alive past the node's release, and the caller has to drop it.
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, name));
  g_dbus_node_info_unref(node);
  return info;
}

// GDBus checks the arguments of a call against these types before it reaches the handler, so they
// must agree with the format string that unpacks Notify: susssasa{sv}i in, one u out.
constexpr const char* kNotificationsXml = R"(
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface></node>)";

constexpr const char* kWatcherXml = R"(
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

}  // namespace

// Static functions with the plain C signatures GDBus wants. Both fakes declare this struct a
// friend, so the object pointer given at registration lets the functions reach private state.
struct BusCallbacks {
  static void notification_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr);
  static void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr);
  static GVariant* watcher_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer self_ptr);
};

// ---------------------------------------------------------------------------------------

FakeNotificationServer::FakeNotificationServer(bool refuse, std::chrono::milliseconds answer_after)
    : refuse_(refuse), answer_after_(answer_after) {
  start([this](void* c) {
    auto* conn = static_cast<GDBusConnection*>(c);
    static const GDBusInterfaceVTable vtable{&BusCallbacks::notification_call, nullptr, nullptr, {}};
    GDBusInterfaceInfo* info = interface_from(kNotificationsXml, "org.freedesktop.Notifications");
    registration_ = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info, &vtable, this,
                                                      nullptr, nullptr);
    g_dbus_interface_info_unref(info);
    // The name is taken last: a client that sees it owned can already call the object behind it.
    return registration_ != 0 && own_name(conn, "org.freedesktop.Notifications");
  });
}

// Stops the thread while the mutex and the records still exist; by the time the base destructor
// runs they are gone.
FakeNotificationServer::~FakeNotificationServer() { stop(); }


// Runs on the service thread. Two methods get fixed replies, and what remains is Notify, since
// GDBus turns away methods the interface does not declare. A Notify is recorded first, whatever
// the answer will be, and is then refused, answered at once or answered by a timer.
void BusCallbacks::notification_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
  auto* self = static_cast<FakeNotificationServer*>(self_ptr);
  std::string name = method;
  if (name == "GetCapabilities") {
    g_dbus_method_invocation_return_value(inv, g_variant_new_parsed("(['body'],)"));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    return;
  }
  const char *app, *icon, *title, *body;
  guint32 replaces = 0;
  gint32 expire = 0;
  GVariant *actions = nullptr, *hints = nullptr;
  // The & strings point into `params` and are copied into the record below, while the @ containers
  // come with references of their own that have to be released.
  g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &expire);
  {
    std::scoped_lock l(self->mutex_);
    self->received_.push_back(
        {app, title, body, icon, expire, g_variant_n_children(actions), g_variant_n_children(hints), replaces});
  }
  g_variant_unref(actions);
  g_variant_unref(hints);
  // A refused call is in received() but uses up no id and does not count in answered().
  if (self->refuse_) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "notifications are off");
    return;
  }
  // The id is settled on arrival, so ids follow the order of the calls even when the answers leave
  // later.
  const std::uint32_t id = self->id_for(replaces);
  if (self->answer_after_ <= std::chrono::milliseconds::zero()) {
    self->answer(inv, id);
    return;
  }
  // A slow service: the answer leaves later, from the service's own loop.
  struct Later {
    FakeNotificationServer* self;
    GDBusMethodInvocation* inv;
    std::uint32_t id;
  };
  GSource* timer = g_timeout_source_new(static_cast<guint>(self->answer_after_.count()));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        auto* later = static_cast<Later*>(p);
        // Replying uses up the reference to the invocation. Clearing the pointer keeps the cleanup
        // function below from releasing it a second time.
        later->self->answer(std::exchange(later->inv, nullptr), later->id);
        return G_SOURCE_REMOVE;
      },
      new Later{self, inv, id},
      [](gpointer p) {
        // GLib runs this when the source is destroyed, whether after firing or together with its
        // context, so `Later` is freed in both cases.
        auto* later = static_cast<Later*>(p);
        if (later->inv) g_object_unref(later->inv);  // the service stopped first
        delete later;
      });
  // The handler runs on the service thread, whose default context is the one pushed in start().
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
}

std::uint32_t FakeNotificationServer::id_for(std::uint32_t replaces) {
  std::scoped_lock l(mutex_);
  // Only an id already given is reused. After a first call got 7, replacing 7 gives 7 again, while
  // replacing 9 gives a new id, 8.
  if (replaces != 0 && replaces < next_id_ && replaces >= 7) return replaces;
  return next_id_++;
}

void FakeNotificationServer::answer(GDBusMethodInvocation* inv, std::uint32_t id) {
  // Counted before the reply goes: the caller may look as soon as it has its answer.
  {
    std::scoped_lock l(mutex_);
    ++answered_;
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
}

std::size_t FakeNotificationServer::answered() const {
  std::scoped_lock l(mutex_);
  return answered_;
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const {
  std::scoped_lock l(mutex_);
  return received_;
}

// ---------------------------------------------------------------------------------------

const ExportedMenu* ExportedMenu::find(const std::string& wanted) const {
  // The node itself is tried before its children, and the first match in menu order wins when a
  // label repeats. The result points into this tree and is valid only as long as the tree is.
  if (label == wanted) return this;
  for (const auto& c : children)
    if (auto* f = c.find(wanted)) return f;
  return nullptr;
}

std::vector<std::string> ExportedMenu::child_labels() const {
  std::vector<std::string> out;
  for (const auto& c : children)
    if (c.visible) out.push_back(c.type == "separator" ? "-" : c.label);
  return out;
}

FakeStatusWatcher::FakeStatusWatcher() {
  start([this](void* c) {
    auto* conn = static_cast<GDBusConnection*>(c);
    static const GDBusInterfaceVTable vtable{&BusCallbacks::watcher_call, &BusCallbacks::watcher_get, nullptr, {}};
    GDBusInterfaceInfo* info = interface_from(kWatcherXml, "org.kde.StatusNotifierWatcher");
    registration_ =
        g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info, &vtable, this, nullptr, nullptr);
    g_dbus_interface_info_unref(info);
    // No sender is named, so the signal counts from whichever connection emits it, registered or
    // not. Subscribing before the name is taken means that no status sent after an item finds the
    // watcher is missed.
    g_dbus_connection_signal_subscribe(
        conn, nullptr, "org.kde.StatusNotifierItem", "NewStatus", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
          auto* self = static_cast<FakeStatusWatcher*>(p);
          const char* status = nullptr;
          // Signals are not checked against an interface description as method calls are, so the
          // shape has to be tested before unpacking.
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
          g_variant_get(params, "(&s)", &status);
          std::scoped_lock l(self->mutex_);
          self->statuses_.emplace_back(status);
        },
        this, nullptr);
    return registration_ != 0 && own_name(conn, "org.kde.StatusNotifierWatcher");
  });
}

std::vector<std::string> FakeStatusWatcher::announced_statuses() const {
  std::scoped_lock l(mutex_);
  return statuses_;
}

// As with the notification server, the thread has to end before the members its handlers use.
FakeStatusWatcher::~FakeStatusWatcher() { stop(); }

void BusCallbacks::watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                                GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
  auto* self = static_cast<FakeStatusWatcher*>(self_ptr);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // From sender ":1.5", "/org/x/Item" gives bus name ":1.5" with that path, while "org.x.App"
    // gives that bus name with the path "/StatusNotifierItem".
    g_variant_get(params, "(&s)", &service);
    // Items name either their object path (the sender is the bus name) or a bus name.
    FakeStatusWatcher::Item item{sender, service && service[0] == '/' ? service : "/StatusNotifierItem"};
    if (service && service[0] != '/') item.bus_name = service;
    std::scoped_lock l(self->mutex_);
    // Entries are only added, so an item that registers twice is listed twice and one that leaves
    // the bus stays.
    self->items_.push_back(item);
  }
  // Registering a host also ends here: it is accepted and changes nothing. A null value sends an
  // empty reply.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* BusCallbacks::watcher_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                    GError**, gpointer self_ptr) {
  auto* self = static_cast<FakeStatusWatcher*>(self_ptr);
  std::string name = property;
  // Atomic rather than under the mutex: the test thread may change it while the service thread
  // answers.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_registered_.load());
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::scoped_lock l(self->mutex_);
  // What remains is the list of items, each written as bus name and path run together, such as
  // ":1.5/org/x/Item".
  for (auto& i : self->items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
  return g_variant_builder_end(&b);
}

std::optional<FakeStatusWatcher::Item> FakeStatusWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  // Takes the lock anew for each check, so the service thread can add an item in between.
  auto has = [this] {
    std::scoped_lock l(mutex_);
    return !items_.empty();
  };
  if (!run_until(has, timeout)) return std::nullopt;
  std::scoped_lock l(mutex_);
  return items_.front();
}

// Takes over a floating `args` and returns a reply the caller must release, or null when the call
// fails or times out.
GVariant* FakeStatusWatcher::call(const std::string& dest, const std::string& path, const std::string& iface,
                                  const std::string& method, GVariant* args, const char* reply_type) {
  auto* conn = static_cast<GDBusConnection*>(connection());
  // Holding a real reference keeps `args` alive for the helper thread and lets each way out
  // release it alike.
  if (args) g_variant_ref_sink(args);
  if (dest.empty() || path.empty()) {
    if (args) g_variant_unref(args);
    return nullptr;
  }
  // The blocking call sits on a helper thread because the item may be served by the calling
  // thread, which could not answer while blocked here.
  auto result = std::async(std::launch::async, [=] {
    return g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
  });
  // The D-Bus call gives up after 5 s, before this 6 s limit, so get() below normally finds the
  // result ready and does not block with the context standing still.
  run_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(6));
  GVariant* reply = result.get();
  if (args) g_variant_unref(args);
  return reply;
}

std::optional<std::string> FakeStatusWatcher::item_property(const Item& item, const std::string& name) {
  GVariant* reply = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  // The menu property is an object path rather than a plain string, so both types are taken. A
  // property of another type gives nothing, as a failed call does.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<std::string> FakeStatusWatcher::menu_path(const Item& item) { return item_property(item, "Menu"); }

namespace {
// Turns one (ia{sv}av) node into a menu entry and calls itself for the children. Properties
// missing from the dictionary keep the defaults of ExportedMenu, which suits dbusmenu, where an
// item leaves out values such as enabled = true.
ExportedMenu parse_node(GVariant* node) {
  ExportedMenu m;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &m.id, &props, &children);
  GVariantIter it;
  const char* key;
  GVariant* value;
  g_variant_iter_init(&it, props);
  // The key is borrowed from the dictionary, but each value comes with a reference, released at
  // the end of the round.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) m.label = g_variant_get_string(value, nullptr);
    else if (k == "type") m.type = g_variant_get_string(value, nullptr);
    else if (k == "children-display") m.children_display = g_variant_get_string(value, nullptr);
    else if (k == "enabled") m.enabled = g_variant_get_boolean(value);
    else if (k == "visible") m.visible = g_variant_get_boolean(value);
    g_variant_unref(value);
  }
  GVariantIter ci;
  g_variant_iter_init(&ci, children);
  GVariant* child;
  // Children arrive boxed in variants; the "v" format unwraps each into a node of the same shape
  // as this one.
  while (g_variant_iter_next(&ci, "v", &child)) {
    m.children.push_back(parse_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return m;
}
}  // namespace

std::optional<ExportedMenu> FakeStatusWatcher::menu(const Item& item) {
  auto path = menu_path(item);
  if (!path) return std::nullopt;
  // An empty list of names asks for all properties; in the call below, 0 is the root node and -1
  // means no limit on depth.
  GVariant* names = g_variant_new_strv(nullptr, 0);
  GVariant* reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, names), "(u(ia{sv}av))");
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  ExportedMenu root = parse_node(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return root;
}

// `node_id` is the `id` of a node from menu(). True means that the item replied to the event, not
// that its action has finished; the reply may be of whatever type, as none is asked for.
bool FakeStatusWatcher::click(const Item& item, int node_id) {
  auto path = menu_path(item);
  if (!path) return false;
  GVariant* reply = call(item.bus_name, *path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", node_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace mirovane::test
