#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <memory>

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

// The shortcut layer's listener thread cannot start while the display is there: set-up's
// refusal of the stored shortcut says which thread, not that the display is missing.
TEST(SetUp, AShortcutListenerThatCannotStartIsNamedInTheRefusal) {
  mirovane::test::ensure_desktop();
  mirovane::test::PrivateHome home;
  std::unique_ptr<App> app;
  {
    // The typing and session threads and one runtime worker start; the listener does not.
    mirovane::test::RefusedThreadStarts refused(3);
    app = std::make_unique<App>(context::build_context());
  }
  ASSERT_FALSE(app->shortcuts());
  auto r = app_setup(*app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unable to register hotkey: failed to spawn the shortcut listener thread");
}

}  // namespace
}  // namespace mirovane::app
