/*
 * Checks how user_dir picks a directory from the environment: each row of a table fixes two
 * variables, the directory's own and HOME, and names the path, or the absence of one, that must
 * come back.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/environment.hpp"

namespace mirovane::platform {
namespace {

TEST(UserDir, VariableWhenAbsoluteElseBelowHome) {
  struct Case {
    const char* name;
    UserDir which;
    std::optional<std::string> variable;  // the directory's own variable; none: unset
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // An empty or relative variable is treated as if unset: "x/data" with home "/h" gives
  // "/h/.local/share". Runtime has no fallback below home, so without its variable the answer is
  // nullopt even though HOME is set.
  const Case cases[] = {
      {"data from its variable", UserDir::Data, "/x/data", "/h", "/x/data"},
      {"relative data variable is ignored", UserDir::Data, "x/data", "/h", "/h/.local/share"},
      {"data below home", UserDir::Data, std::nullopt, "/h", "/h/.local/share"},
      {"empty cache variable is ignored", UserDir::Cache, "", "/h", "/h/.cache"},
      {"cache from its variable", UserDir::Cache, "/x/cache", std::nullopt, "/x/cache"},
      {"runtime from its variable", UserDir::Runtime, "/run/user/7", "/h", "/run/user/7"},
      {"runtime has no default", UserDir::Runtime, std::nullopt, "/h", std::nullopt},
      {"nothing to go by", UserDir::Cache, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    const char* variable = c.which == UserDir::Data    ? "XDG_DATA_HOME"
                           : c.which == UserDir::Cache ? "XDG_CACHE_HOME"
                                                       : "XDG_RUNTIME_DIR";
    // Set or unset explicitly in each case, so a value inherited from the shell cannot decide the
    // result.
    if (c.variable) env.set(variable, *c.variable);
    else env.unset(variable);
    if (c.home) env.set("HOME", *c.home);
    else env.unset("HOME");
    auto dir = user_dir(c.which);
    if (c.expected) EXPECT_EQ(dir, std::filesystem::path(*c.expected));
    else EXPECT_EQ(dir, std::nullopt) << dir->string();
  }
}

}  // namespace
}  // namespace mirovane::platform
