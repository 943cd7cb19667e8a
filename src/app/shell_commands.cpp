/*
 * Answers the page's small questions about the window, permissions and locale. Several replies are
 * constants; the permission flag in App is set by check_permission and read by
 * get_permission_state.
 */
#include "app/shell_commands.hpp"

#include <cstdlib>

#include "app/app.hpp"
#include "app/command_table.hpp"

namespace mirovane::app {

std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty string counts as unset, so the next one is tried.
    if (!v || !*v) continue;
    std::string s(v);
    // "de_DE.UTF-8@euro" becomes "de_DE" here and "de-DE" below; with neither mark the whole text
    // stays.
    s = s.substr(0, s.find_first_of(".@"));  // drop the encoding and modifier
    // "C.UTF-8" is "C" by now and ends the search with "en", even when a later variable names a
    // language.
    if (s.empty() || s == "C" || s == "POSIX") return "en";
    for (auto& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return "en";
}

void add_shell_commands(CommandTable& t) {
  using json::Json;
  t.add("hide_window", Mode::Sync, [](App& app, const Json&) -> Answer {
    if (app.shell().has_window("main")) app.shell().hide();
    return nullptr;
  });
  t.add("check_permission", Mode::Sync, [](App& app, const Json&) -> Answer {
    if (auto g = app.permissions().granted.lock_if_sound()) **g = true;
    return true;
  });
  t.add("get_permission_state", Mode::Sync, [](App& app, const Json&) -> Answer {
    return *app.permissions().granted.lock_or_warn();
  });
  t.add("check_mic_permission", Mode::Sync, [](App&, const Json&) -> Answer { return "authorized"; });
  for (const char* name : {"request_mic_permission", "open_mic_settings", "open_accessibility"})
    t.add(name, Mode::Sync, [](App&, const Json&) -> Answer { return nullptr; });
  t.add("is_dev_mode", Mode::Sync, [](App&, const Json&) -> Answer { return false; });
  t.add("get_system_locale", Mode::Sync, [](App&, const Json&) -> Answer { return system_locale(); });
}
}  // namespace mirovane::app

