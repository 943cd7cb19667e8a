// "settings.json", the program's preferences: every read and write of the file goes
// through here. Reading never fails: a key that is absent, null or of another type reads
// as its reader's default, and a store that cannot be opened gives the defaults. A write
// that cannot be saved is an error, and the key reads again as the file holds it, so
// nothing shows a choice the next start would not find; a write held up by another
// program's save is kept and saved once that is done (Deferred).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_record.hpp"
#include "platform/kv_store.hpp"
#include "platform/result.hpp"

namespace mirovane::app {

inline constexpr std::string_view kDefaultShortcut = "Shift+A";

// Opens the settings store; nothing when it cannot be opened.
std::optional<platform::Store> open_settings();

// Typed readers: the stored value only when it has the expected type.
std::optional<std::string> read_text(const platform::Store& store, std::string_view key);
std::optional<bool> read_bool(const platform::Store& store, std::string_view key);

// Sets a key and saves at once. Errors: "Store error: {}" (no store), "Store save error:
// {}" with the write's own text, which names the file and the cause.
Result<void> write_setting(std::string_view key, json::Json value);

// What makes "settings.json" unusable as a whole, for the page to say: something that is
// no file (a directory, say) in its place. None for a file, or no file yet.
std::optional<Error> settings_file_problem();

// "server_url" and "shortcut" as start-up reads them (defaults when absent or mistyped).
struct StartupSettings {
  std::string server_url;
  std::string shortcut;
};
StartupSettings read_startup_settings();

}  // namespace mirovane::app
