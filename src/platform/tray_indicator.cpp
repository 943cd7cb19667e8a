#include "platform/tray_indicator.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <type_traits>

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/tray_gtk.hpp"
#include "platform/tray_host_loss.hpp"
#include "platform/tray_host_registration.hpp"
#include "platform/user_dirs.hpp"

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
const log::Logger indicator_log{"mirovane_client_lib"};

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
      indicator_log.debug("Tray indicator library: {}", name);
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

// Whether an embedded system tray (the X selection "_NET_SYSTEM_TRAY_S<screen>") has an
// owner on the display, where the library's fallback icon goes without a watcher.
bool embedded_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != 0;
}

// How long the watcher has to say whether a host is there.
constexpr std::chrono::milliseconds kWatcherPatience{1000};

fs::path default_icon_dir(const std::string& id) {
  auto base = user_dir(UserDir::Runtime);
  if (!base) base = user_dir(UserDir::Cache);
  if (!base) base = fs::path(g_get_user_cache_dir());
  return *base / (id.empty() ? "tray" : id);
}

// The file name carries a hash of the content: hosts cache icons by name, so a changed
// image needs a new one.
std::string icon_name_for(std::string_view png) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : png) h = (h ^ c) * 1099511628211ull;
  return fmt::format("tray-icon-{:016x}", h);
}

}  // namespace

struct TrayIndicator::Impl {
  IndicatorApi api;
  GObject* indicator = nullptr;
  fs::path icon_dir;
  fs::path icon_file;
  std::shared_ptr<MenuHandler> handler;
  Menu menu;
  bool visible = true;
  std::shared_ptr<TrayHostRegistration> host;
  std::shared_ptr<TrayHostLoss> host_loss;

  Impl(IndicatorApi a, Menu m) : api(a), menu(std::move(m)) {}
  ~Impl() {
    // A library that missed the host also keeps a reference to its indicator that it
    // never gives back, so the item would stay on the bus, shown: hide it at least.
    auto set_status = host && host->registered_here() ? api.set_status : nullptr;
    host.reset();
    host_loss.reset();
    GObject* object = indicator;
    auto release = [object, set_status] {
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
    api.set_menu(indicator, MenuBuilder::attach(m, handler));
    menu = m;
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
  // at once, which leaves its name watch less chance to answer first (see
  // tray_host_registration.hpp).
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) g_object_unref(session);
  impl->indicator = api->create(options.id.c_str(), "", kCategoryApplicationStatus);
  if (!impl->indicator) return fail("cannot create the tray indicator");
  if (auto ok = impl->write_icon(icon); !ok) return tl::make_unexpected(ok.error());
  api->set_title(impl->indicator, options.title.c_str());
  impl->attach(menu);
  api->set_status(impl->indicator, kStatusActive);
  impl->host = TrayHostRegistration::watch(impl->indicator);
  if (options.on_host_lost) impl->host_loss = TrayHostLoss::watch(options.on_host_lost);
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

bool TrayIndicator::reachable() const {
  if (!impl_->visible || !is_main_thread()) return false;
  if (auto host = status_notifier_host_registered(kWatcherPatience)) return *host;
  return embedded_tray_present();
}

fs::path TrayIndicator::icon_file() const { return impl_->icon_file; }

}  // namespace mirovane::platform
