/*
 * Checks three parts of start-up: the exit status and message when building the context throws,
 * the stack size of the thread that builds it, and the language tag derived from the locale
 * variables.
 */
#include "app/run.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "app/shell_commands.hpp"
#include "support/case_names.hpp"
#include "support/environment.hpp"

namespace mirovane::app {
namespace {

TEST(Startup, AContextThatFailsEndsWithStatus101) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters once threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(std::exit(run_with([]() -> context::AppContext { throw std::runtime_error("bad window pattern"); }, 0, nullptr)),
              testing::ExitedWithCode(101), "Creating the application context failed: bad window pattern");
}

TEST(Startup, TheContextIsBuiltOnABigStack) {
  // The process default is what `ulimit -s` said at start (8 MiB here, less elsewhere):
  // lower it, so only a stack asked for explicitly passes.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 2u << 20);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  std::size_t stack = 0;
  auto ctx = build_context_on_thread([&stack] {
    pthread_attr_t own;
    // Reads the running thread's actual attributes. If this fails, stack stays 0 and the size
    // check below fails.
    if (pthread_getattr_np(pthread_self(), &own) == 0) {
      pthread_attr_getstacksize(&own, &stack);
      pthread_attr_destroy(&own);
    }
    return context::build_context();
  });
  // Restored before the first ASSERT after the build, which would return early and leave later
  // tests with 2 MiB stacks.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->version, "0.1.67");
  EXPECT_GE(stack, std::size_t{8} << 20);
}

struct LocaleCase {
  // Null means LANG is unset.
  const char* lang;
  std::string want;
};
class Locale : public testing::TestWithParam<LocaleCase> {};
TEST_P(Locale, AsALanguageTag) {
  mirovane::test::ScopedEnv env;
  // LC_ALL and LC_MESSAGES take precedence over LANG, so values inherited from the caller would
  // hide the case's own.
  env.unset("LC_ALL");
  env.unset("LC_MESSAGES");
  if (GetParam().lang) env.set("LANG", GetParam().lang);
  else env.unset("LANG");
  EXPECT_EQ(system_locale(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, Locale,
                         testing::Values(LocaleCase{"de_DE.UTF-8", "de-DE"}, LocaleCase{"fr_CA@euro", "fr-CA"},
                                         LocaleCase{"C", "en"}, LocaleCase{"C.UTF-8", "en"}, LocaleCase{nullptr, "en"}),
    mirovane::test::named_by([](const LocaleCase& c) { return c.lang ? c.lang : "unset"; }));

}  // namespace
}  // namespace mirovane::app
