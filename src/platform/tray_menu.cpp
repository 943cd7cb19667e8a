#include "platform/tray_menu.hpp"

#include "platform/tray_gtk.hpp"

namespace mirovane::platform {
namespace {

constexpr const char* kHandlerKey = "mirovane-menu-handler";
constexpr const char* kIdKey = "mirovane-menu-id";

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

Result<void> MenuBuilder::append(GtkWidget* menu, const std::vector<MenuEntry>& entries) {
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

GtkMenu* MenuBuilder::attach(const Menu& m, std::shared_ptr<MenuHandler> handler) {
  GtkWidget* w = m.widget_->widget();
  g_object_set_data_full(G_OBJECT(w), kHandlerKey, new std::shared_ptr<MenuHandler>(std::move(handler)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<MenuHandler>*>(p); });
  return GTK_MENU(w);
}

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

}  // namespace mirovane::platform
