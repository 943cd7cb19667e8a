// "settings.json", the program's preferences: every read and write of the file goes
// through here. Settings access never reports a failure: a key that is absent, null or of
// another type reads as its reader's default, a store that cannot be opened gives the
// defaults, and a failed write or save is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/kv_store.hpp"

namespace mirovane::app {

inline constexpr std::string_view kDefaultShortcut = "Shift+A";

// Opens the settings store; nothing when it cannot be opened.
std::optional<platform::Store> open_settings();

// Typed readers: the stored value only when it has the expected type.
std::optional<std::string> read_text(const platform::Store& store, std::string_view key);
std::optional<bool> read_bool(const platform::Store& store, std::string_view key);

// Sets a key and saves at once; every failure is dropped.
void write_setting(std::string_view key, json::Json value);

// "server_url" and "shortcut" as start-up reads them (defaults when absent or mistyped).
struct StartupSettings {
  std::string server_url;
  std::string shortcut;
};
StartupSettings read_startup_settings();

}  // namespace mirovane::app
