/*
 * Decides whether a window may call a named shell or plug-in command. AccessTable::allows looks
 * the name up through rules_for and tries the rules it finds, comparing their patterns with the
 * caller's labels by glob_match. A name without an entry is refused, so a new command stays closed
 * until shipped_access_table grants it. is_shell_command does not consult the table: it only sorts
 * names, and a name it accepts can still be refused.
 */
#include "context/access_rules.hpp"

#include <fmt/format.h>

namespace mirovane::context {

// Walks both texts and keeps one point to fall back to, the latest '*'. With "ma*n" and "main" the
// star first takes nothing, 'n' fails against 'i', the star then takes the 'i', and 'n' matches.
bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The pointer leads into entries_, so it must not outlive the table.
const std::vector<AccessRule>* AccessTable::rules_for(std::string_view command) const {
  for (const auto& e : entries_)
    if (e.command == command) return &e.rules;
  return nullptr;
}

bool AccessTable::allows(std::string_view command, const CallerInfo& caller) const {
  const auto* rules = rules_for(command);
  if (!rules) return false;
  for (const auto& r : *rules) {
    bool window = false;
    for (const auto& p : r.window_patterns) window = window || glob_match(p, caller.window_label);
    for (const auto& p : r.webview_patterns) window = window || glob_match(p, caller.webview_label);
    // One label match in either list is enough; a rule whose lists are both empty admits no
    // caller.
    if (window && (caller.local_origin || !r.local_origin_only)) return true;
  }
  return false;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

namespace {
// Built-in commands of the shell itself, sent by their bare names.
constexpr std::string_view kBuiltins[] = {"app_version", "emit_event", "emit_event_to", "listen_event",
                                          "unlisten_event"};
}  // namespace

bool is_shell_command(std::string_view name) {
  if (name.rfind("plugin:", 0) == 0) return true;
  for (auto b : kBuiltins)
    if (b == name) return true;
  return false;
}

AccessTable shipped_access_table() {
  const AccessRule main_local{{"main"}, {}, true};
  std::vector<AccessTable::Entry> entries;
  // Extra copies are identical rules and do not change what allows answers.
  auto grant = [&](std::string name, int copies = 1) {
    entries.push_back({std::move(name), std::vector<AccessRule>(copies, main_local)});
  };
  grant("app_version");
  grant("emit_event", 2);
  grant("emit_event_to");
  grant("listen_event", 2);
  grant("unlisten_event");
  for (auto c : {"is_registered", "register", "unregister"}) grant(fmt::format("plugin:global-shortcut|{}", c));
  for (auto c : {"is_permission_granted", "notify", "request_permission"})
    grant(fmt::format("plugin:notification|{}", c));
  for (auto c : {"exit", "restart"}) grant(fmt::format("plugin:process|{}", c));
  for (auto c : {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                 "save", "set", "values"})
    grant(fmt::format("plugin:store|{}", c));
  for (auto c : {"check", "download", "download_and_install", "install"}) grant(fmt::format("plugin:updater|{}", c));
  return AccessTable(std::move(entries));
}

}  // namespace mirovane::context
