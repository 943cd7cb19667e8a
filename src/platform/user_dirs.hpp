// The user's base directories by the XDG rules: the variable when it names an absolute
// path, else the default below $HOME. Read from the environment on every call (GLib keeps
// its first answer for the whole process; tests and the program's own children change it).
// Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace mirovane::platform {

enum class UserDir {
  Data,     // $XDG_DATA_HOME, else $HOME/.local/share
  Cache,    // $XDG_CACHE_HOME, else $HOME/.cache
  Runtime,  // $XDG_RUNTIME_DIR; no default
};

// None when neither the variable nor $HOME says.
std::optional<std::filesystem::path> user_dir(UserDir which);

}  // namespace mirovane::platform
