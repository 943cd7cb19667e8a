#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/shortcut_commands.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/thread_starts.hpp"

namespace mirovane::app {
namespace {

TEST(SetUp, AThreadThatCannotStartEndsSetUpWithItsMessage) {
  mirovane::test::ensure_desktop();
  mirovane::test::PrivateHome home;
  App app(context::build_context());
  Result<void> r;
  {
    mirovane::test::RefusedThreadStarts refused;
    EXPECT_NO_THROW(r = app_setup(app));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to spawn thread");
}

}  // namespace
}  // namespace mirovane::app
