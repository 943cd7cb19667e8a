// The menu a tray icon shows: plain items, separators and submenus, built from GTK menus.
//
// Building a menu or changing an item runs on the main thread only and answers an error
// elsewhere. The handles are shared: copies refer to the same widget, and the last copy
// may be dropped on any thread (the widget is then released on the main thread).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

// What the menu handler receives: the chosen item's id and the label it showed.
struct MenuEvent {
  std::string id;
  std::string label;
};

using MenuHandler = std::function<void(const MenuEvent&)>;

class MenuWidget;

// A plain item: choosing it reports its id. Created visible and, unless told, enabled.
class MenuItem {
 public:
  static Result<MenuItem> create(std::string_view id, std::string_view label, bool enabled = true);
  const std::string& id() const { return id_; }
  Result<std::string> label() const;
  Result<void> set_label(std::string_view label);
  Result<void> set_enabled(bool enabled);
  Result<bool> enabled() const;

 private:
  MenuItem(std::string id, std::shared_ptr<MenuWidget> w) : id_(std::move(id)), widget_(std::move(w)) {}
  std::string id_;
  std::shared_ptr<MenuWidget> widget_;
  friend struct MenuBuilder;
};

struct MenuSeparator {};

class Submenu;
using MenuEntry = std::variant<MenuItem, MenuSeparator, Submenu>;

// An item with a label that opens a menu of its own entries.
class Submenu {
 public:
  static Result<Submenu> create(std::string_view label, const std::vector<MenuEntry>& entries, bool enabled = true);
  Result<std::string> label() const;

 private:
  explicit Submenu(std::shared_ptr<MenuWidget> w) : widget_(std::move(w)) {}
  std::shared_ptr<MenuWidget> widget_;
  friend struct MenuBuilder;
};

// The top-level menu that a tray icon shows.
class Menu {
 public:
  static Result<Menu> create(const std::vector<MenuEntry>& entries);

 private:
  explicit Menu(std::shared_ptr<MenuWidget> w) : widget_(std::move(w)) {}
  std::shared_ptr<MenuWidget> widget_;
  friend struct MenuBuilder;
};

}  // namespace mirovane::platform
