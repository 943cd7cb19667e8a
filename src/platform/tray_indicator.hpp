// A tray icon with a menu: a status-notifier indicator (libayatana-appindicator3, else
// libappindicator3, opened at run time) showing a GTK menu.
//
// Every call that builds or changes a menu, an image shown in the tray or the indicator
// runs on the main thread only and answers an error elsewhere. The handles are shared:
// copies refer to the same widget, and the last copy may be dropped on any thread (the
// widget is then released on the main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

// An image decoded into 8-bit RGBA pixels. Any thread.
class TrayImage {
 public:
  // PNG (or any format gdk-pixbuf reads) from memory; undecodable bytes are an error.
  static Result<TrayImage> from_png(std::string_view bytes);
  // Rows from top to bottom, 4 bytes per pixel; `pixels` must hold width * height * 4.
  static Result<TrayImage> from_rgba(int width, int height, std::span<const std::uint8_t> pixels);

  int width() const;
  int height() const;
  Result<std::string> to_png() const;

  struct Impl;

 private:
  explicit TrayImage(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  friend class TrayIndicator;
};

// What the menu handler receives: the chosen item's id and the label it showed.
struct MenuEvent {
  std::string id;
  std::string label;
};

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
  friend class TrayIndicator;
};

using MenuHandler = std::function<void(const MenuEvent&)>;

struct TrayOptions {
  // The indicator's id on the bus; also names the directory its icon files go to.
  std::string id;
  // Shown by the desktop as the icon's title or tooltip.
  std::string title;
  // Called on the main thread for every chosen item of whichever menu the tray shows.
  MenuHandler on_menu;
  // Tried in order with dlopen.
  std::vector<std::string> libraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
  // Where the icon is written for the indicator to hand out by file name; empty means
  // the user's runtime directory (else cache directory) followed by `id`.
  std::filesystem::path icon_dir;
};

class TrayIndicator {
 public:
  // Loads the indicator library, writes the icon and shows the indicator with `menu`.
  // Fails with a text naming the libraries tried when none loads. A tray host already on
  // the session bus, starting later or starting again gets the item.
  static Result<TrayIndicator> create(const TrayOptions& options, const TrayImage& icon, const Menu& menu);

  Result<void> set_menu(const Menu& menu);
  Result<void> set_icon(const TrayImage& icon);
  // Hiding keeps the indicator and its menu; showing brings back the same ones.
  Result<void> set_visible(bool visible);
  bool visible() const;
  // The file the indicator currently names as its icon.
  std::filesystem::path icon_file() const;

  struct Impl;

 private:
  explicit TrayIndicator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
