/*
 * Turns a directory kind into a path: an XDG variable counts only when its value begins with a
 * slash, otherwise a folder below HOME is used if the kind has one.
 */
#include "platform/user_dirs.hpp"

#include <cstdlib>

namespace mirovane::platform {
namespace fs = std::filesystem;

std::optional<fs::path> user_dir(UserDir which) {
  struct Rule {
    const char* variable;
    const char* below_home;  // null: no default
  };
  const Rule rule = which == UserDir::Data    ? Rule{"XDG_DATA_HOME", ".local/share"}
                    : which == UserDir::Cache ? Rule{"XDG_CACHE_HOME", ".cache"}
                                              : Rule{"XDG_RUNTIME_DIR", nullptr};
  // A relative or empty value counts as unset: XDG_CACHE_HOME=tmp with HOME=/home/u gives
  // /home/u/.cache.
  if (const char* v = std::getenv(rule.variable); v && *v == '/') return fs::path(v);
  if (!rule.below_home) return std::nullopt;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / rule.below_home;
  return std::nullopt;
}

}  // namespace mirovane::platform
