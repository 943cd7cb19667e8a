#include "app/tray.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "app/settings.hpp"
#include "context/identity.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/main_thread.hpp"

namespace mirovane::app {
namespace {
const log::Logger tray_log{"mirovane_client_lib"};

using platform::Menu;
using platform::MenuEntry;
using platform::MenuItem;
using platform::MenuSeparator;
using platform::Submenu;

constexpr std::string_view kStatusId = "status";
constexpr std::string_view kDefaultMicId = "mic-default";
constexpr std::string_view kDeviceIdPrefix = "mic-device-";
constexpr std::string_view kShowId = "show";
constexpr std::string_view kQuitId = "quit";
constexpr std::string_view kMicrophone = "Microphone";
constexpr std::string_view kSystemDefault = "System Default";
constexpr std::string_view kShowText = "Show Mirovane";
constexpr std::string_view kQuitText = "Quit Mirovane";
constexpr std::string_view kInitialStatus = "Not connected";

// The unsigned decimal after "mic-device-": an optional "+", then digits only, fitting
// 64 bits.
bool parse_device_index(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

struct BuiltMenu {
  MenuItem status;
  Submenu mic;
  Menu menu;
};

// The whole menu: the status line, the "Microphone" submenu holding `mic_entries`, and
// the show and quit items.
Result<BuiltMenu> make_menu(std::string_view status_text, const std::vector<MenuEntry>& mic_entries) {
  auto status = MenuItem::create(kStatusId, status_text);
  if (!status) return tl::make_unexpected(status.error());
  auto mic = Submenu::create(kMicrophone, mic_entries);
  if (!mic) return tl::make_unexpected(mic.error());
  auto show = MenuItem::create(kShowId, kShowText);
  if (!show) return tl::make_unexpected(show.error());
  auto quit = MenuItem::create(kQuitId, kQuitText);
  if (!quit) return tl::make_unexpected(quit.error());
  auto menu = Menu::create({*status, MenuSeparator{}, *mic, MenuSeparator{}, *show, *quit});
  if (!menu) return tl::make_unexpected(menu.error());
  return BuiltMenu{*status, *mic, *menu};
}

}  // namespace

Result<platform::TrayImage> choose_tray_image(const TrayImages& images) {
  if (images.logo_png) {
    if (auto logo = platform::TrayImage::from_png(*images.logo_png)) return logo;
  }
  if (images.window_icon) {
    const auto& icon = *images.window_icon;
    if (auto copy = platform::TrayImage::from_rgba(icon.width, icon.height, icon.pixels)) return copy;
  }
  if (auto app_icon = platform::TrayImage::from_png(images.app_icon_png)) return app_icon;
  return fail(std::string(kTrayIconFailure));
}

Result<void> build_tray(AppState& state, TrayActions actions, const TrayImages& images,
                        platform::TrayOptions options) {
  auto mic_default = MenuItem::create(kDefaultMicId, kSystemDefault);
  if (!mic_default) return tl::make_unexpected(mic_default.error());
  auto built = make_menu(kInitialStatus, {*mic_default});
  if (!built) return tl::make_unexpected(built.error());
  *state.status_item.lock() = built->status;
  *state.mic_submenu.lock() = built->mic;

  auto image = choose_tray_image(images);
  if (!image) return tl::make_unexpected(image.error());

  options.id = std::string(context::kIdentifier);
  options.title = std::string(context::kProductName);
  auto shared_actions = std::make_shared<TrayActions>(std::move(actions));
  options.on_menu = [&state, shared_actions](const platform::MenuEvent& event) {
    tray_menu_handler(state, *shared_actions, event);
  };
  options.on_host_lost = [shared_actions] {
    if (shared_actions->tray_host_lost) shared_actions->tray_host_lost();
  };
  auto tray = platform::TrayIndicator::create(options, *image, built->menu);
  if (!tray) return tl::make_unexpected(tray.error());
  *state.tray.lock() = std::move(*tray);
  return {};
}

void apply_stored_tray_visibility(AppState& state) {
  auto store = open_settings();
  if (!store || read_bool(*store, "tray_visible") != false) return;
  auto tray = state.tray.lock_if_sound();
  if (!tray || !**tray) return;
  (void)(**tray)->set_visible(false);
}

bool tray_can_bring_window_back(AppState& state) {
  // A copy: the watcher's answer is waited for without the lock.
  std::optional<platform::TrayIndicator> tray;
  if (auto guard = state.tray.lock_if_sound()) tray = **guard;
  return tray && tray->reachable();
}

void tray_menu_handler(AppState& state, const TrayActions& actions, const platform::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id == kDefaultMicId) {
    if (auto mic = state.mic_device.lock_if_sound()) **mic = std::nullopt;
    return;
  }
  if (id == kShowId) {
    if (actions.show_main_window) actions.show_main_window();
    return;
  }
  if (id == kQuitId) {
    platform::save_all_stores();
    if (actions.exit) actions.exit(0);
    return;
  }
  if (id.size() > kDeviceIdPrefix.size() && id.substr(0, kDeviceIdPrefix.size()) == kDeviceIdPrefix) {
    std::uint64_t index = 0;
    if (!parse_device_index(id.substr(kDeviceIdPrefix.size()), index)) return;
    if (!actions.list_input_devices) return;
    auto devices = actions.list_input_devices();
    if (!devices) return;
    // The device is the one whose name the user saw: after a hot-plug the index of the
    // last rebuild may point at another microphone, so only a device still present
    // under the shown name is chosen.
    if (std::find(devices->begin(), devices->end(), event.label) == devices->end()) return;
    *state.mic_device.lock_or_warn() = event.label;
  }
}

void update_tray_status(AppState& state, std::string_view text) {
  // The item is looked up on the main thread, where rebuilds run too: a rebuild then
  // never installs a status line older than this change. The caller does not wait: the
  // shortcut listener calls this at every press and release, and the main thread may be
  // waiting for that listener (a shortcut change), so a wait here would hold both.
  auto apply = [&state](const std::string& text) {
    std::optional<MenuItem> item;
    {
      auto guard = state.status_item.lock_if_sound();
      if (!guard) return;
      item = **guard;
    }
    if (item) (void)item->set_label(text);
  };
  platform::on_main([apply, owned = std::string(text)] { apply(owned); });
}

Result<void> set_tray_visible(AppState& state, bool visible) {
  auto tray = state.tray.lock_if_sound();
  if (!tray) return fail(std::string(kPoisonedLock));
  if (**tray) {
    if (auto shown = (**tray)->set_visible(visible); !shown) return shown;
  }
  if (auto saved = write_setting("tray_visible", visible); !saved) {
    // The icon shows as the file says: so it is found at the next start.
    if (**tray) (void)(**tray)->set_visible(!visible);
    return saved;
  }
  return {};
}

Result<void> refresh_tray_mic_devices(AppState& state, const DeviceLister& list_input_devices) {
  std::string status_text;
  {
    std::optional<MenuItem> current;
    {
      auto guard = state.status_item.lock_or_warn();
      current = *guard;
    }
    if (current) status_text = current->label().value_or("");
  }

  auto mic_default = MenuItem::create(kDefaultMicId, kSystemDefault);
  if (!mic_default) return tl::make_unexpected(mic_default.error());
  std::vector<MenuEntry> mic_entries{*mic_default, MenuSeparator{}};
  if (list_input_devices) {
    if (auto devices = list_input_devices()) {
      for (std::size_t i = 0; i < devices->size(); ++i) {
        auto item = MenuItem::create(fmt::format("{}{}", kDeviceIdPrefix, i), (*devices)[i]);
        if (!item) return tl::make_unexpected(item.error());
        mic_entries.push_back(*item);
      }
    }
  }
  auto built = make_menu(status_text, mic_entries);
  if (!built) return tl::make_unexpected(built.error());

  auto tray = state.tray.lock_if_sound();
  if (!tray) return fail(std::string(kPoisonedLock));
  // Checked before the tray shows the new menu, so a poisoned field never leaves the
  // tray showing a status line that the state no longer reaches.
  if (state.status_item.is_poisoned() || state.mic_submenu.is_poisoned()) return fail(std::string(kPoisonedLock));
  if (**tray) {
    if (auto attached = (**tray)->set_menu(built->menu); !attached) return attached;
  }
  {
    auto guard = state.status_item.lock_if_sound();
    if (!guard) return fail(std::string(kPoisonedLock));
    **guard = built->status;
  }
  {
    auto guard = state.mic_submenu.lock_if_sound();
    if (!guard) return fail(std::string(kPoisonedLock));
    **guard = built->mic;
  }
  return {};
}

}  // namespace mirovane::app
