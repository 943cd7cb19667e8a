// A tray icon with a menu: a status-notifier indicator (libayatana-appindicator3, else
// libappindicator3, opened at run time) showing a Menu (tray_menu.hpp) under a TrayImage
// (tray_image.hpp).
//
// Every call that builds or changes the indicator runs on the main thread only and
// answers an error elsewhere. The handle is shared: copies refer to the same indicator,
// and the last copy may be dropped on any thread (the indicator is then released on the
// main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/tray_image.hpp"
#include "platform/tray_menu.hpp"

namespace mirovane::platform {

struct TrayOptions {
  // The indicator's id on the bus; also names the directory its icon files go to.
  std::string id;
  // Shown by the desktop as the icon's title or tooltip.
  std::string title;
  // Called on the main thread for every chosen item of whichever menu the tray shows.
  MenuHandler on_menu;
  // Called on the main thread when a tray that may have shown the icon has gone (a
  // status-notifier host, its watcher, the embedded tray): a hint to ask reachable() again.
  std::function<void()> on_host_lost;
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
  // Whether the icon is shown somewhere the user can reach it now: it is visible and a
  // tray shows it, a status-notifier host that the watcher reports, or, where there is
  // no watcher, the embedded system tray the library then falls back to. Asked afresh
  // each time (it may wait up to a second for the watcher). Main thread.
  bool reachable() const;
  // The file the indicator currently names as its icon.
  std::filesystem::path icon_file() const;

 private:
  struct Impl;
  explicit TrayIndicator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
