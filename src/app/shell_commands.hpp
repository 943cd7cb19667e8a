// The shell's own small commands: window, permission, platform, dev mode, system locale.
#pragma once

#include <string>

namespace mirovane::app {

class CommandTable;

void add_shell_commands(CommandTable& table);

// The user's locale as a language tag ("de-DE"); "en" when the system knows none.
std::string system_locale();

}  // namespace mirovane::app
