// The program's tray: an icon whose menu shows the status line, the "Microphone"
// submenu, and the show and quit items.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "platform/result.hpp"
#include "platform/tray_indicator.hpp"

namespace mirovane::app {

// Names of the input-capable devices, sorted; the same list the capture opens by name.
using DeviceLister = std::function<Result<std::vector<std::string>>()>;

// What the tray needs from outside: the device list, showing and focusing the main
// window, ending the process with a status, and what to do when a tray that may have
// shown the icon has gone (main thread).
struct TrayActions {
  DeviceLister list_input_devices;
  std::function<void()> show_main_window;
  std::function<void(int)> exit;
  std::function<void()> tray_host_lost;
};

struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes per pixel
};

// The tray image and its fallbacks, in the order they are tried.
struct TrayImages {
  std::optional<std::string> logo_png;   // the interface's 44 x 44 "/icons/logo.png"
  std::optional<RgbaIcon> window_icon;   // the context's default window icon
  std::string app_icon_png;              // the 1024 x 1024 application icon
};

inline constexpr std::string_view kTrayIconFailure = "Failed to load tray icon from bundled assets";

// The logo; when it does not decode, a copy of the window icon; when there is none, the
// application icon; when that fails too, kTrayIconFailure. Any thread.
Result<platform::TrayImage> choose_tray_image(const TrayImages& images);

// Set-up: builds the items, the menu and the icon, stores the status item, the submenu
// and the tray in `state`, and attaches the menu handler. Main thread. `state` and the
// actions must outlive the tray (set-up's records live until the process ends).
Result<void> build_tray(AppState& state, TrayActions actions, const TrayImages& images,
                        platform::TrayOptions options = {});

// Set-up: hides the tray when "tray_visible" is stored as the boolean false. Main thread.
void apply_stored_tray_visibility(AppState& state);

// Whether the tray can bring the main window back now: the icon is shown (not hidden by
// "tray_visible") and a tray host shows it. Main thread; may wait up to a second for the
// tray's watcher.
bool tray_can_bring_window_back(AppState& state);

// What choosing a tray item does (the tray calls it on the main thread).
void tray_menu_handler(AppState& state, const TrayActions& actions, const platform::MenuEvent& event);

// Sets the status line's text. Any thread: the change is made on the main thread, in
// the order of the calls; from another thread it is queued and the caller goes on.
void update_tray_status(AppState& state, std::string_view text);

// Commands (main thread).
Result<void> set_tray_visible(AppState& state, bool visible);
Result<void> refresh_tray_mic_devices(AppState& state, const DeviceLister& list_input_devices);

}  // namespace mirovane::app
