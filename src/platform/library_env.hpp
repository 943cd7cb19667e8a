// Environment variables this process sets for the libraries it runs (GTK reads them here,
// WebKit's web processes inherit them), kept from the programs it starts for the user:
// the desktop's handler for a link, or the program itself after an update. Those get the
// environment as the program received it, so a browser a link starts keeps its own
// memory-pressure handling and picks its own render node.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirovane::platform {

// Sets `name` to `value` unless it is set already (a value the user gave wins); true when
// this call set it. Main thread, before the variable's readers start.
bool set_library_default(std::string_view name, std::string_view value);

// Removes a value set_library_default set, once the library that needed it has read it;
// a value the user gave stays. Main thread.
void drop_library_default(std::string_view name);

// The environment for a program started for the user: this process's, without the values
// set for its libraries. NAME=VALUE entries. Any thread.
std::vector<std::string> user_environment();

}  // namespace mirovane::platform
