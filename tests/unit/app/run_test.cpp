#include "app/run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/shell_commands.hpp"
#include "support/environment.hpp"

namespace mirovane::app {
namespace {

TEST(Startup, AContextThatFailsEndsWithStatus101) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(std::exit(run_with([]() -> context::AppContext { throw std::runtime_error("bad window pattern"); }, 0, nullptr)),
              testing::ExitedWithCode(101), "Creating the application context failed: bad window pattern");
}

TEST(Startup, TheContextIsBuiltOnABigStack) {
  auto ctx = build_context_on_thread([] {
    volatile char big[6 << 20];  // more than a default 2 MiB... stays within 8 MiB
    big[0] = 1;
    big[sizeof big - 1] = 1;
    return context::build_context();
  });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->version, "0.1.67");
}

struct LocaleCase {
  const char* lang;
  std::string want;
};
class Locale : public testing::TestWithParam<LocaleCase> {};
TEST_P(Locale, AsALanguageTag) {
  mirovane::test::ScopedEnv env;
  env.unset("LC_ALL");
  env.unset("LC_MESSAGES");
  if (GetParam().lang) env.set("LANG", GetParam().lang);
  else env.unset("LANG");
  EXPECT_EQ(system_locale(), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, Locale,
                         testing::Values(LocaleCase{"de_DE.UTF-8", "de-DE"}, LocaleCase{"fr_CA@euro", "fr-CA"},
                                         LocaleCase{"C", "en"}, LocaleCase{"C.UTF-8", "en"}, LocaleCase{nullptr, "en"}));

}  // namespace
}  // namespace mirovane::app
