/*
 * Reads and writes single preferences through a store that is asked for again on each call, so no
 * handle is kept here in between. Readers turn an unusable store or value into an empty optional;
 * the writer sets, saves, and undoes the set unless the save went through or was only deferred.
 * Start-up lays the stored texts over built-in defaults.
 */
#include "app/settings.hpp"

#include <filesystem>

#include "context/identity.hpp"

namespace mirovane::app {

std::optional<platform::Store> open_settings() {
  auto s = platform::open_app_store(context::kIdentifier, context::kSettingsFile);
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::optional<std::string> read_text(const platform::Store& store, std::string_view key) {
  auto v = store.get(key);
  // Checked before the conversion, so a number such as 5 stored under a text key reads as absent.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> read_bool(const platform::Store& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Result<void> write_setting(std::string_view key, json::Json value) {
  auto store = platform::open_app_store(context::kIdentifier, context::kSettingsFile);
  if (!store) return fail(ErrorKind::Storage, "Store error: {}", store.error().message);
  store->set(key, std::move(value));
  if (auto saved = store->save(); !saved) {
    // Held up by another program's save: the choice stays, and is saved once that is done.
    if (saved.error().is(ErrorKind::Deferred)) return fail(ErrorKind::Deferred, "Store save error: {}", saved.error().message);
    store->revert(key);
    return fail(ErrorKind::Storage, "Store save error: {}", saved.error().message);
  }
  return {};
}

std::optional<Error> settings_file_problem() {
  auto store = open_settings();
  if (!store) return std::nullopt;
  std::error_code ec;
  auto status = std::filesystem::status(store->path(), ec);
  // A link is followed to its target, so a link to a regular file passes. A status that cannot be
  // read is not reported either.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return std::nullopt;
  return Error{fmt::format("Store error: {} is not a file: the settings can be neither read nor saved; move it away",
                           store->path().string()),
               ErrorKind::Storage};
}

StartupSettings read_startup_settings() {
  StartupSettings s{std::string(context::kDefaultBackendHost), std::string(kDefaultShortcut)};
  if (auto store = open_settings()) {
    // Each text is replaced on its own: a missing "shortcut" keeps its default beside a stored
    // "server_url".
    if (auto v = read_text(*store, "server_url")) s.server_url = *v;
    if (auto v = read_text(*store, "shortcut")) s.shortcut = *v;
  }
  return s;
}

}  // namespace mirovane::app
