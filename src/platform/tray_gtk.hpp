// What the tray's own files share (tray_menu.cpp, tray_indicator.cpp): the checks every
// GTK call of theirs makes first, the release of a GObject on the main thread, and the GTK
// menu behind a Menu. Platform .cpp files only (this header includes GTK).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/main_thread.hpp"
#include "platform/result.hpp"
#include "platform/tray_menu.hpp"

namespace mirovane::platform {

inline Result<void> require_gtk(std::string_view what) {
  if (!is_main_thread()) return fail("{} must run on the main thread", what);
  if (!gdk_display_get_default()) return fail("{} needs an open display", what);
  return {};
}

// Releases a GObject on the main thread, where GTK widgets must be finalized.
inline void unref_on_main(gpointer object) {
  if (!object) return;
  if (is_main_thread()) {
    g_object_unref(object);
    return;
  }
  on_main([object] { g_object_unref(object); });
}

struct MenuBuilder {
  static Result<void> append(GtkWidget* menu, const std::vector<MenuEntry>& entries);
  // The GTK menu of `menu`, from now on reporting its items' choices (its submenus' too)
  // to `handler`.
  static GtkMenu* attach(const Menu& menu, std::shared_ptr<MenuHandler> handler);
};

}  // namespace mirovane::platform
