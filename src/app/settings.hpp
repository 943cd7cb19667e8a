// "settings.json" and the settings commands. Settings access never reports a failure: a
// key that is absent, null or of another type reads as its reader's default, a store
// that cannot be opened gives the defaults, and a failed write or save is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/kv_store.hpp"

namespace mirovane::app {

class CommandTable;

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kDefaultShortcut = "Shift+A";

// Opens the settings store; nothing when it cannot be opened.
std::optional<platform::Store> open_settings();

// Typed readers: the stored value only when it has the expected type.
std::optional<std::string> read_text(const platform::Store& store, std::string_view key);
std::optional<bool> read_bool(const platform::Store& store, std::string_view key);

// Sets a key and saves at once; every failure is dropped.
void write_setting(std::string_view key, json::Json value);

// "server_url" and "shortcut" as set-up reads them (defaults when absent or mistyped).
struct StartupSettings {
  std::string server_url;
  std::string shortcut;
};
StartupSettings read_startup_settings();

// get_setting, save_setting, get_language, set_language, get_shortcut, get_server_url,
// set_server_url, get_mic_device, set_mic_device, set_dock_visible,
// get_appearance_settings, is_onboarding_complete, set_onboarding_complete.
void add_settings_commands(CommandTable& table);

}  // namespace mirovane::app
