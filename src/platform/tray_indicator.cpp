#include "platform/tray_indicator.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
const log::Logger lg{"mirovane_client_lib"};

template <auto Release> struct Releaser {
  template <class T> void operator()(T* p) const noexcept {
    if (p) Release(p);
  }
};
using GChars = std::unique_ptr<char, Releaser<g_free>>;

constexpr const char* kHandlerKey = "mirovane-menu-handler";
constexpr const char* kIdKey = "mirovane-menu-id";

// Releases a GObject on the main thread, where GTK widgets must be finalized.
void unref_on_main(gpointer object) {
  if (!object) return;
  if (is_main_thread()) {
    g_object_unref(object);
    return;
  }
  on_main([object] { g_object_unref(object); });
}

Result<void> require_gtk(std::string_view what) {
  if (!is_main_thread()) return fail("{} must run on the main thread", what);
  if (!gdk_display_get_default()) return fail("{} needs an open display", what);
  return {};
}

std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

// Tray hosts read an exported label's "_" as a mnemonic mark, which would swallow the
// underscores of device names. Labels are therefore set as mnemonic text with every
// "_" doubled, which both GTK and the hosts show as a single "_".
std::string escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::string unescape_label(const char* raw) {
  std::string out;
  if (!raw) return out;
  for (const char* p = raw; *p; ++p) {
    if (*p == '_' && p[1] == '_') ++p;
    out += *p;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Images

struct TrayImage::Impl {
  explicit Impl(GdkPixbuf* owned) : pixbuf(owned) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { g_object_unref(pixbuf); }
  GdkPixbuf* pixbuf;
};

Result<TrayImage> TrayImage::from_png(std::string_view bytes) {
  if (bytes.empty()) return fail("cannot decode the image: no image data");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
  // Close even after a failed write: the loader insists on it before it is released.
  GError* close_err = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_err : nullptr);
  std::string why = !ok ? error_text(err) : !closed ? error_text(close_err) : "";
  if (err) g_error_free(err);
  if (close_err) g_error_free(close_err);
  GdkPixbuf* decoded = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded) {
    g_object_unref(loader);
    return fail("cannot decode the image: {}", why.empty() ? "no image data" : why);
  }
  // Always hold RGBA so every image reaches the tray in one form.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                      : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return fail("cannot decode the image: out of memory");
  return TrayImage(std::make_shared<Impl>(rgba));
}

Result<TrayImage> TrayImage::from_rgba(int width, int height, std::span<const std::uint8_t> pixels) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
    return fail("invalid image size {} x {}", width, height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (pixels.size() != stride * static_cast<std::size_t>(height))
    return fail("image data holds {} bytes, {} x {} RGBA needs {}", pixels.size(), width, height,
                stride * static_cast<std::size_t>(height));
  GBytes* data = g_bytes_new(pixels.data(), pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, width, height, static_cast<int>(stride));
  g_bytes_unref(data);
  if (!pb) return fail("cannot build an image of {} x {}", width, height);
  return TrayImage(std::make_shared<Impl>(pb));
}

int TrayImage::width() const { return gdk_pixbuf_get_width(impl_->pixbuf); }
int TrayImage::height() const { return gdk_pixbuf_get_height(impl_->pixbuf); }

Result<std::string> TrayImage::to_png() const {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(impl_->pixbuf, &buffer, &size, "png", &err, nullptr)) {
    auto why = error_text(err);
    if (err) g_error_free(err);
    return fail("cannot encode the image: {}", why);
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// ---------------------------------------------------------------------------------------
// Menus

// One owned GTK widget; for a submenu also the menu it opens.
class MenuWidget {
 public:
  // A top-level menu lives inside a popup window of its own, which keeps it alive:
  // releasing the last handle destroys it, or every rebuilt menu would stay behind.
  enum class Kind { Item, TopLevel };
  MenuWidget(GtkWidget* widget, GtkWidget* menu = nullptr, Kind kind = Kind::Item)
      : widget_(widget), menu_(menu), kind_(kind) {
    g_object_ref_sink(widget_);
    if (menu_) g_object_ref_sink(menu_);
  }
  ~MenuWidget() {
    unref_on_main(menu_);
    if (kind_ == Kind::TopLevel) {
      GtkWidget* w = widget_;
      auto destroy = [w] {
        // Items still held elsewhere (the status line in the shared state) outlive the
        // menu they were shown in, undamaged: take them out before destroying it.
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) gtk_container_remove(GTK_CONTAINER(w), GTK_WIDGET(c->data));
        g_list_free(children);
        gtk_widget_destroy(w);
        g_object_unref(w);
      };
      if (is_main_thread()) destroy();
      else on_main(destroy);
      return;
    }
    unref_on_main(widget_);
  }
  MenuWidget(const MenuWidget&) = delete;
  MenuWidget& operator=(const MenuWidget&) = delete;
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_;
  GtkWidget* menu_;
  Kind kind_;
};

namespace {

// The handler of the top-level menu this item sits in, found by walking up through the
// submenus: an item can move to a new menu without being connected again.
std::shared_ptr<MenuHandler> handler_for(GtkWidget* item) {
  GtkWidget* w = gtk_widget_get_parent(item);
  for (int depth = 0; w && depth < 16; ++depth) {
    if (!GTK_IS_MENU(w)) break;
    if (auto* h = static_cast<std::shared_ptr<MenuHandler>*>(g_object_get_data(G_OBJECT(w), kHandlerKey))) return *h;
    GtkWidget* attach = gtk_menu_get_attach_widget(GTK_MENU(w));
    if (!attach) break;
    w = gtk_widget_get_parent(attach);
  }
  return nullptr;
}

void on_item_activate(GtkMenuItem* item, gpointer) {
  auto handler = handler_for(GTK_WIDGET(item));
  if (!handler || !*handler) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  (*handler)(MenuEvent{id ? id : "", unescape_label(gtk_menu_item_get_label(item))});
}

}  // namespace

struct MenuBuilder {
  static Result<void> append(GtkWidget* menu, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
      GtkWidget* w = nullptr;
      if (auto* item = std::get_if<MenuItem>(&entry)) w = item->widget_->widget();
      else if (auto* sub = std::get_if<Submenu>(&entry)) w = sub->widget_->widget();
      else {
        w = gtk_separator_menu_item_new();
        gtk_widget_show(w);
      }
      // A widget has one parent: an entry already placed elsewhere moves here (a rebuilt
      // menu takes over the items it is given).
      if (GtkWidget* parent = gtk_widget_get_parent(w)) {
        g_object_ref(w);
        gtk_container_remove(GTK_CONTAINER(parent), w);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        g_object_unref(w);
      } else {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      }
    }
    return {};
  }
  static GtkWidget* widget(const Menu& m) { return m.widget_->widget(); }
};

Result<MenuItem> MenuItem::create(std::string_view id, std::string_view label, bool enabled) {
  if (auto ok = require_gtk("building a menu item"); !ok) return tl::make_unexpected(ok.error());
  GtkWidget* w = gtk_menu_item_new_with_mnemonic(escape_label(label).c_str());
  g_object_set_data_full(G_OBJECT(w), kIdKey, g_strndup(id.data(), id.size()), g_free);
  gtk_widget_set_sensitive(w, enabled);
  g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), nullptr);
  gtk_widget_show(w);
  return MenuItem(std::string(id), std::make_shared<MenuWidget>(w));
}

Result<std::string> MenuItem::label() const {
  if (auto ok = require_gtk("reading a menu item"); !ok) return tl::make_unexpected(ok.error());
  return unescape_label(gtk_menu_item_get_label(GTK_MENU_ITEM(widget_->widget())));
}

Result<void> MenuItem::set_label(std::string_view label) {
  if (auto ok = require_gtk("changing a menu item"); !ok) return ok;
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget_->widget()), escape_label(label).c_str());
  return {};
}

Result<void> MenuItem::set_enabled(bool enabled) {
  if (auto ok = require_gtk("changing a menu item"); !ok) return ok;
  gtk_widget_set_sensitive(widget_->widget(), enabled);
  return {};
}

Result<bool> MenuItem::enabled() const {
  if (auto ok = require_gtk("reading a menu item"); !ok) return tl::make_unexpected(ok.error());
  return static_cast<bool>(gtk_widget_get_sensitive(widget_->widget()));
}

Result<Submenu> Submenu::create(std::string_view label, const std::vector<MenuEntry>& entries, bool enabled) {
  if (auto ok = require_gtk("building a submenu"); !ok) return tl::make_unexpected(ok.error());
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(escape_label(label).c_str());
  GtkWidget* menu = gtk_menu_new();
  auto owned = std::make_shared<MenuWidget>(item, menu);
  if (auto ok = MenuBuilder::append(menu, entries); !ok) return tl::make_unexpected(ok.error());
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_widget_set_sensitive(item, enabled);
  gtk_widget_show(menu);
  gtk_widget_show(item);
  return Submenu(std::move(owned));
}

Result<std::string> Submenu::label() const {
  if (auto ok = require_gtk("reading a submenu"); !ok) return tl::make_unexpected(ok.error());
  return unescape_label(gtk_menu_item_get_label(GTK_MENU_ITEM(widget_->widget())));
}

Result<Menu> Menu::create(const std::vector<MenuEntry>& entries) {
  if (auto ok = require_gtk("building a menu"); !ok) return tl::make_unexpected(ok.error());
  GtkWidget* menu = gtk_menu_new();
  auto owned = std::make_shared<MenuWidget>(menu, nullptr, MenuWidget::Kind::TopLevel);
  if (auto ok = MenuBuilder::append(menu, entries); !ok) return tl::make_unexpected(ok.error());
  gtk_widget_show(menu);
  return Menu(std::move(owned));
}

// ---------------------------------------------------------------------------------------
// The indicator

namespace {

// The few entry points of the indicator library that we call, declared by hand.
struct IndicatorApi {
  using New = GObject* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetIconFull = void (*)(GObject*, const char* icon_name, const char* description);
  using SetText = void (*)(GObject*, const char*);

  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetText set_icon_theme_path = nullptr;
  SetText set_title = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

Result<IndicatorApi> load_indicator(const std::vector<std::string>& libraries) {
  std::string tried, last_error;
  for (const auto& name : libraries) {
    // Never closed: the library registers GObject types that cannot be unloaded.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!tried.empty()) tried += ", ";
    tried += name;
    if (!handle) {
      const char* e = dlerror();
      last_error = e ? e : "unknown error";
      continue;
    }
    IndicatorApi api;
    auto sym = [&](auto& slot, const char* symbol) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, symbol));
      return slot != nullptr;
    };
    if (sym(api.create, "app_indicator_new") && sym(api.set_status, "app_indicator_set_status") &&
        sym(api.set_menu, "app_indicator_set_menu") && sym(api.set_icon_full, "app_indicator_set_icon_full") &&
        sym(api.set_icon_theme_path, "app_indicator_set_icon_theme_path") &&
        sym(api.set_title, "app_indicator_set_title")) {
      lg.debug("Tray indicator library: {}", name);
      return api;
    }
    last_error = fmt::format("{} lacks the indicator functions", name);
  }
  if (tried.empty()) return fail("no tray indicator library to load");
  return fail("cannot load a tray indicator library (tried {}): {}", tried, last_error);
}

// Without a tray host the library falls back to a GtkStatusIcon, and whenever it shows
// the icon there it looks for its theme directory in the default icon theme's search path.
// That loop reads past the end of the path list when the directory is not in it (found
// by AddressSanitizer: a heap over-read in the library; without the sanitizer it reads
// whatever follows the list). With the directory already listed the loop stops at it.
void add_to_icon_search_path(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = paths[i] && dir == paths[i];
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// Read from the environment on every build (GLib caches its own answer for the process).
fs::path default_icon_dir(const std::string& id) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v && *v == '/' ? v : "";
  };
  fs::path base = env("XDG_RUNTIME_DIR");
  if (base.empty()) base = env("XDG_CACHE_HOME");
  if (base.empty() && !env("HOME").empty()) base = fs::path(env("HOME")) / ".cache";
  if (base.empty()) base = g_get_user_cache_dir();
  return base / (id.empty() ? "tray" : id);
}

// The file name carries a hash of the content: hosts cache icons by name, so a changed
// image needs a new one.
std::string icon_name_for(std::string_view png) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : png) h = (h ^ c) * 1099511628211ull;
  return fmt::format("tray-icon-{:016x}", h);
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How long the indicator has, once a tray host is on the bus, to report itself connected
// before its item is announced to the host here; and how many times a not yet exported
// item is looked for again.
constexpr guint kHostCheckMs = 1000;
constexpr int kMaxItemLookups = 5;

// A weak reference handed to a GLib callback, freed by its destroy notify (or by the
// callback itself for one-shot calls).
template <class T> gpointer weak_data(const std::shared_ptr<T>& p) { return new std::weak_ptr<T>(p); }
template <class T> std::shared_ptr<T> lock_data(gpointer data) { return static_cast<std::weak_ptr<T>*>(data)->lock(); }
template <class T> void free_data(gpointer data) { delete static_cast<std::weak_ptr<T>*>(data); }

}  // namespace

// The indicator library learns of the tray host from a watch on the host's bus name and
// gets the session bus from a request of its own, both answered asynchronously. When the
// watch answers first (a busy machine, such as a desktop session that is still starting)
// the library never registers its item with the host, though it exports it, and stays
// unseen until the host restarts. So the host is watched here too: while a host is on
// the bus and the indicator still does not report itself connected a moment later, the
// item the library exports is registered with the host from here, on the same
// connection, as the library would have done. When the host comes back later, the library
// registers by itself again.
struct TrayIndicator::Impl : std::enable_shared_from_this<Impl> {
  IndicatorApi api;
  GObject* indicator = nullptr;
  fs::path icon_dir;
  fs::path icon_file;
  std::shared_ptr<MenuHandler> handler;
  Menu menu;
  bool visible = true;

  // The host watch; all of it on the main thread.
  guint host_watch = 0;
  GDBusConnection* bus = nullptr;  // set while a host is on the bus
  std::string host;                // the host's unique name
  unsigned host_generation = 0;    // counts the host's appearances, to drop stale answers
  GSource* host_check = nullptr;
  int item_lookups = 0;
  bool registered_here = false;

  Impl(IndicatorApi a, Menu m) : api(a), menu(std::move(m)) {}
  ~Impl() {
    // Callbacks hold weak references only: whatever they still deliver finds nothing.
    GObject* object = indicator;
    guint watch = host_watch;
    GSource* check = host_check;
    GDBusConnection* connection = bus;
    // A library that missed the host also keeps a reference to its indicator that it
    // never gives back, so the item would stay on the bus, shown: hide it at least.
    auto set_status = registered_here ? api.set_status : nullptr;
    if (check) g_source_destroy(check);
    auto release = [object, watch, check, connection, set_status] {
      if (watch) g_bus_unwatch_name(watch);
      if (check) g_source_unref(check);
      if (connection) g_object_unref(connection);
      if (object && set_status) set_status(object, kStatusPassive);
      if (object) g_object_unref(object);
    };
    if (is_main_thread()) release();
    else on_main(release);
  }

  Result<void> write_icon(const TrayImage& icon) {
    auto png = icon.to_png();
    if (!png) return tl::make_unexpected(png.error());
    std::error_code ec;
    fs::create_directories(icon_dir, ec);
    if (ec) return fail("cannot create {}: {}", icon_dir.string(), ec.message());
    ::chmod(icon_dir.c_str(), 0700);
    std::string name = icon_name_for(*png);
    fs::path file = icon_dir / (name + ".png");
    if (auto ok = write_file_atomically(file, *png, 0600); !ok) return ok;
    add_to_icon_search_path(icon_dir);
    api.set_icon_theme_path(indicator, icon_dir.c_str());
    api.set_icon_full(indicator, name.c_str(), nullptr);
    if (!icon_file.empty() && icon_file != file) fs::remove(icon_file, ec);
    icon_file = file;
    return {};
  }

  void attach(const Menu& m) {
    GtkWidget* w = MenuBuilder::widget(m);
    g_object_set_data_full(G_OBJECT(w), kHandlerKey, new std::shared_ptr<MenuHandler>(handler),
                           [](gpointer p) { delete static_cast<std::shared_ptr<MenuHandler>*>(p); });
    api.set_menu(indicator, GTK_MENU(w));
    menu = m;
  }

  // Whether the indicator says it talks to the host. A library without the property
  // counts as connected: there is nothing to judge by.
  bool connected() const {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected")) return true;
    gboolean value = FALSE;
    g_object_get(indicator, "connected", &value, nullptr);
    return value;
  }

  // The object path of the item the library exports: its menu is exported beneath it, as
  // "<item>/Menu". Empty when the library does not tell.
  std::string item_path() const {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "dbus-menu-server")) return {};
    GObject* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return {};
    gchar* raw = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(server), "dbus-object"))
      g_object_get(server, "dbus-object", &raw, nullptr);
    g_object_unref(server);
    GChars menu_path(raw);
    constexpr std::string_view suffix = "/Menu";
    std::string_view path = menu_path ? menu_path.get() : "";
    if (path.size() <= suffix.size() || path.substr(path.size() - suffix.size()) != suffix) return {};
    std::string item(path.substr(0, path.size() - suffix.size()));
    return g_variant_is_object_path(item.c_str()) ? item : std::string();
  }

  void watch_host() {
    host_watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
          if (auto impl = lock_data<Impl>(data)) impl->host_appeared(connection, owner);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          if (auto impl = lock_data<Impl>(data)) impl->host_vanished();
        },
        weak_data(shared_from_this()), free_data<Impl>);
  }

  void host_appeared(GDBusConnection* connection, const char* owner) {
    host_vanished();
    bus = G_DBUS_CONNECTION(g_object_ref(connection));
    host = owner ? owner : "";
    ++host_generation;
    item_lookups = 0;
    schedule_host_check();
  }

  void host_vanished() {
    cancel_host_check();
    if (bus) g_object_unref(bus);
    bus = nullptr;
    host.clear();
  }

  void cancel_host_check() {
    if (!host_check) return;
    g_source_destroy(host_check);
    g_source_unref(host_check);
    host_check = nullptr;
  }

  void schedule_host_check() {
    cancel_host_check();
    host_check = g_timeout_source_new(kHostCheckMs);
    g_source_set_callback(
        host_check,
        [](gpointer data) -> gboolean {
          if (auto impl = lock_data<Impl>(data)) impl->check_host();
          return G_SOURCE_REMOVE;
        },
        weak_data(shared_from_this()), free_data<Impl>);
    g_source_attach(host_check, nullptr);
  }

  // A one-shot D-Bus call whose answer reaches `done` on the main thread, unless the
  // indicator is gone or the host has changed meanwhile.
  using CallDone = void (Impl::*)(GVariant* reply, GError* error);
  void call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
            CallDone done) {
    struct Pending {
      std::weak_ptr<Impl> impl;
      unsigned generation;
      CallDone done;
    };
    g_dbus_connection_call(
        bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto impl = pending->impl.lock();
          if (impl && impl->bus && impl->host_generation == pending->generation)
            (impl.get()->*pending->done)(reply, error);
          if (reply) g_variant_unref(reply);
          if (error) g_error_free(error);
        },
        new Pending{weak_from_this(), host_generation, done});
  }

  void check_host() {
    // The source has fired and is done with.
    if (host_check) g_source_unref(host_check);
    host_check = nullptr;
    if (!bus || connected()) return;
    // Look the item up on the bus first: the host reads it as soon as it hears of it.
    std::string path = item_path();
    if (path.empty()) {
      lg.warn("The tray indicator has not reached the tray host, and its item is unknown");
      return;
    }
    const char* self = g_dbus_connection_get_unique_name(bus);
    if (!self) return;
    call(self, path.c_str(), "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
         &Impl::item_found);
  }

  void item_found(GVariant*, GError* error) {
    if (connected()) return;
    if (error) {
      if (++item_lookups < kMaxItemLookups) return schedule_host_check();
      lg.warn("The tray indicator has not reached the tray host, and its item is not on the bus: {}",
              error_text(error));
      return;
    }
    std::string path = item_path();
    lg.info("The tray indicator has not reached the tray host: registering its item {} from here", path);
    registered_here = true;
    call(host.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()),
         &Impl::registered);
  }

  void registered(GVariant*, GError* error) {
    if (error) lg.warn("The tray host refused the tray item: {}", error_text(error));
  }
};

Result<TrayIndicator> TrayIndicator::create(const TrayOptions& options, const TrayImage& icon, const Menu& menu) {
  if (auto ok = require_gtk("building the tray icon"); !ok) return tl::make_unexpected(ok.error());
  auto api = load_indicator(options.libraries);
  if (!api) return tl::make_unexpected(api.error());
  auto impl = std::make_shared<Impl>(*api, menu);
  impl->icon_dir = options.icon_dir.empty() ? default_icon_dir(options.id) : options.icon_dir;
  impl->handler = std::make_shared<MenuHandler>(options.on_menu);
  // Connected to the session bus beforehand, the library's own request for it is answered
  // at once, which leaves its name watch less chance to answer first (see Impl).
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) g_object_unref(session);
  impl->indicator = api->create(options.id.c_str(), "", kCategoryApplicationStatus);
  if (!impl->indicator) return fail("cannot create the tray indicator");
  if (auto ok = impl->write_icon(icon); !ok) return tl::make_unexpected(ok.error());
  api->set_title(impl->indicator, options.title.c_str());
  impl->attach(menu);
  api->set_status(impl->indicator, kStatusActive);
  impl->watch_host();
  return TrayIndicator(std::move(impl));
}

Result<void> TrayIndicator::set_menu(const Menu& menu) {
  if (auto ok = require_gtk("changing the tray menu"); !ok) return ok;
  impl_->attach(menu);
  return {};
}

Result<void> TrayIndicator::set_icon(const TrayImage& icon) {
  if (auto ok = require_gtk("changing the tray icon"); !ok) return ok;
  return impl_->write_icon(icon);
}

Result<void> TrayIndicator::set_visible(bool visible) {
  if (auto ok = require_gtk("showing or hiding the tray icon"); !ok) return ok;
  impl_->api.set_status(impl_->indicator, visible ? kStatusActive : kStatusPassive);
  impl_->visible = visible;
  return {};
}

bool TrayIndicator::visible() const { return impl_->visible; }

fs::path TrayIndicator::icon_file() const { return impl_->icon_file; }

}  // namespace mirovane::platform
