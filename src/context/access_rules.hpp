// Which of the shell's and plug-ins' own commands the page may call: every rule admits
// calls from the window "main" and the local page origin only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirovane::context {

struct AccessRule {
  std::vector<std::string> window_patterns;  // glob patterns on the window label
  std::vector<std::string> webview_patterns;
  bool local_origin_only = true;
};

struct CallerInfo {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_origin;
};

class AccessTable {
 public:
  struct Entry {
    std::string command;  // the name the page sends: "app_version", "plugin:store|get"
    std::vector<AccessRule> rules;
  };
  AccessTable() = default;
  explicit AccessTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The rules of a command, or nullptr when the table does not list it.
  const std::vector<AccessRule>* rules_for(std::string_view command) const;
  bool allows(std::string_view command, const CallerInfo& caller) const;
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The refusal of a shell or plug-in command that no rule admits.
std::string not_allowed_text(std::string_view command);

// The shipped table: 31 commands for the window "main", local origin.
AccessTable shipped_access_table();

// Whether a name is one of the shell's or a plug-in's commands (built-ins and "plugin:..."),
// which go through the table; everything else is the program's own.
bool is_shell_command(std::string_view name);

// Glob match with '*' and '?' (the window patterns).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace mirovane::context
