/*
 * Registers the page's settings commands, whose handlers work on the store, on the live state in
 * App, or on both. The shortcut and server address are answered from the live state; the language,
 * appearance and onboarding flag come from the store. set_server_url alone writes both, store
 * first, while set_mic_device changes just the live state. A handler with nothing to report
 * answers null, and errors from the helpers go to the page unchanged.
 */
#include "app/settings_commands.hpp"

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/settings.hpp"

namespace mirovane::app {

void add_settings_commands(CommandTable& t) {
  using json::Json;
  t.add("get_setting", Mode::Sync, [](App&, const Json& args) -> Answer {
    auto key = arg_text(args, "get_setting", "key");
    if (!key) return tl::unexpected(key.error());
    auto store = open_settings();
    if (!store) return nullptr;
    auto v = store->get(*key);
    // Null stands for an absent key, as for an unopened store above; a stored value goes out with
    // whatever type it has.
    return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
  });
  t.add("save_setting", Mode::Sync, [](App&, const Json& args) -> Answer {
    auto key = arg_text(args, "save_setting", "key");
    if (!key) return tl::unexpected(key.error());
    auto value = arg_any(args, "save_setting", "value");
    if (!value) return tl::unexpected(value.error());
    if (auto saved = write_setting(*key, std::move(*value)); !saved) return tl::unexpected(saved.error());
    return nullptr;
  });
  t.add("get_language", Mode::Sync, [](App&, const Json&) -> Answer {
    auto store = open_settings();
    if (!store) return nullptr;
    auto v = read_text(*store, "transcription_language");
    return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
  });
  t.add("set_language", Mode::Sync, [](App&, const Json& args) -> Answer {
    auto lang = arg_optional_text(args, "set_language", "language");
    if (!lang) return tl::unexpected(lang.error());
    // The outer layer of lang is the argument check, the inner one the choice. No language is
    // written as an explicit null, not by removing the key; get_language then finds no text and
    // answers null.
    auto saved = write_setting("transcription_language", *lang ? Json(**lang) : Json(nullptr));
    if (!saved) return tl::unexpected(saved.error());
    return nullptr;
  });
  t.add("get_shortcut", Mode::Sync, [](App& app, const Json&) -> Answer {
    // The guard lasts to the end of this statement, so the text is copied under the lock.
    return json::OrderedJson(*app.state().shortcut.lock_or_warn());
  });
  t.add("get_server_url", Mode::Sync, [](App& app, const Json&) -> Answer {
    return json::OrderedJson(*app.state().server_url.lock_or_warn());
  });
  t.add("set_server_url", Mode::Sync, [](App& app, const Json& args) -> Answer {
    auto url = arg_text(args, "set_server_url", "url");
    if (!url) return tl::unexpected(url.error());
    // Stored first: requests go on to the address the file holds when it cannot take the new one.
    if (auto saved = write_setting("server_url", *url); !saved) return tl::unexpected(saved.error());
    // A poisoned lock skips the in-memory update; the text still applies from the next start.
    if (auto g = app.state().server_url.lock_if_sound()) **g = *url;
    return nullptr;
  });
  t.add("get_mic_device", Mode::Sync, [](App& app, const Json&) -> Answer {
    auto g = app.state().mic_device.lock_if_sound();
    // *g is the guard, **g the optional name and ***g its text, so a poisoned lock and no chosen
    // device both answer null.
    if (!g || !**g) return nullptr;
    return json::OrderedJson(***g);
  });
  t.add("set_mic_device", Mode::Sync, [](App& app, const Json& args) -> Answer {
    auto name = arg_optional_text(args, "set_mic_device", "name");
    if (!name) return tl::unexpected(name.error());
    // Without a name the field becomes empty, which is what the tray's "System Default" item sets
    // too.
    if (auto g = app.state().mic_device.lock_if_sound()) **g = *name;
    return nullptr;
  });
  t.add("set_dock_visible", Mode::Sync, [](App&, const Json& args) -> Answer {
    auto visible = arg_bool(args, "set_dock_visible", "visible");
    if (!visible) return tl::unexpected(visible.error());
    if (auto saved = write_setting("dock_visible", *visible); !saved) return tl::unexpected(saved.error());
    return nullptr;
  });
  t.add("get_appearance_settings", Mode::Sync, [](App&, const Json&) -> Answer {
    json::Json out = json::Json::object();
    auto store = open_settings();
    auto pick = [&](const char* key, json::Json fallback) {
      // The fallback stands in for a missing key or store only; a stored value is passed on
      // without a type check. With no "theme" stored the page gets "system".
      std::optional<json::Json> v = store ? store->get(key) : std::nullopt;
      out[key] = v ? *v : std::move(fallback);
    };
    pick("theme", "system");
    pick("dock_visible", true);
    pick("tray_visible", true);
    pick("show_after_login", true);
    return json::OrderedJson(out);  // a run-time map: sorted keys
  });
  t.add("is_onboarding_complete", Mode::Sync, [](App&, const Json&) -> Answer {
    // Settings that cannot be read at all do not say the set-up is due: the page says why.
    if (auto problem = settings_file_problem()) return tl::unexpected(*problem);
    auto store = open_settings();
    // Only a stored boolean true counts as done: a missing flag, the text "true" or a store that
    // does not open answers false.
    return store && read_bool(*store, "onboarding_completed").value_or(false);
  });
  t.add("set_onboarding_complete", Mode::Sync, [](App&, const Json&) -> Answer {
    if (auto saved = write_setting("onboarding_completed", true); !saved) return tl::unexpected(saved.error());
    return nullptr;
  });
}

}  // namespace mirovane::app
