/*
 * Remembers under one mutex which variable names this process itself put into its environment, so
 * that the list built for a started program can leave those out. Setting, dropping and copying all
 * hold that mutex, so user_environment() cannot run between a variable being set and its name
 * being recorded.
 */
#include "platform/library_env.hpp"

#include <glib.h>

#include <mutex>
#include <set>

#include "platform/handle.hpp"

namespace mirovane::platform {
namespace {

// The names set here and still set. Never destroyed: a program may be started while the
// process exits.
struct LibraryDefaults {
  std::mutex m;
  std::set<std::string, std::less<>> names;
};
LibraryDefaults& library_defaults() {
  static auto* d = new LibraryDefaults;
  return *d;
}

}  // namespace

bool set_library_default(std::string_view name, std::string_view value) {
  const std::string n(name);
  auto& d = library_defaults();
  std::scoped_lock l(d.m);
  // A variable set to an empty string counts as set too; only a null result lets the default in.
  if (g_getenv(n.c_str()) != nullptr) return false;
  if (!g_setenv(n.c_str(), std::string(value).c_str(), FALSE)) return false;
  d.names.insert(n);
  return true;
}

void drop_library_default(std::string_view name) {
  auto& d = library_defaults();
  std::scoped_lock l(d.m);
  auto it = d.names.find(name);
  if (it == d.names.end()) return;
  g_unsetenv(it->c_str());
  d.names.erase(it);
}

std::vector<std::string> user_environment() {
  auto& d = library_defaults();
  std::scoped_lock l(d.m);
  Owned<char*, g_strfreev> env(g_get_environ());
  std::vector<std::string> out;
  for (char** e = env.get(); e && *e; ++e) {
    std::string_view entry(*e);
    // The name ends at the first '=', so "A=b=c" is looked up as "A".
    if (!d.names.contains(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  return out;
}

}  // namespace mirovane::platform
