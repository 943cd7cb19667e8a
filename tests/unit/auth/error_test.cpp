/*
 * Checks how failures reach the user as desktop notifications, and what is logged when they
 * cannot. The tests send messages through ErrorNotifications and read back what a fake
 * notification server received, or the captured log where the server is absent or refuses. Ids are
 * remembered per title, so the order of calls within a test decides which ids are expected.
 */
#include "auth/error.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

namespace mirovane::auth {
namespace {

class ErrorNotificationTest : public testing::Test {
 protected:
  void SetUp() override { log::set_filter("warn"); }
  void TearDown() override { log::init_from_env(); }
  // Declared before the notifications so that the bus is set up first and torn down last.
  test::DbusSession bus_;
  ErrorNotifications notifications_;
};

TEST_F(ErrorNotificationTest, ShowsTitleAndBodyWithoutLogging) {
  test::FakeNotificationServer server;
  log::Capture logs;
  notifications_.show("Session Expired", "Your session has expired. Please sign in again.");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Mirovane");
  EXPECT_EQ(got[0].title, "Session Expired");
  EXPECT_EQ(got[0].body, "Your session has expired. Please sign in again.");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ErrorNotificationTest, UnshownNotificationIsExactlyOneWarning) {
  for (bool service_present : {false, true}) {
    SCOPED_TRACE(service_present ? "service refuses" : "no service");
    // Stays empty in the first pass, so nothing answers on the bus; the second pass adds a server
    // that turns the message down.
    std::optional<test::FakeNotificationServer> refusing;
    if (service_present) refusing.emplace(/*refuse=*/true);
    log::Capture logs;
    notifications_.show("Connection Failed", "Could not reach the server");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN  mirovane_client_lib::error] "
                            "Failed to show notification (Connection Failed - Could not reach the server): "),
              std::string::npos)
        << lines[0];
  }
}

// Repeated failures do not pile up: each one takes the place of the last of its title,
// and other titles keep theirs. A notification that could not be shown replaces nothing.
TEST_F(ErrorNotificationTest, EachKindReplacesItsOwnLastNotification) {
  {
    test::FakeNotificationServer server;
    notifications_.show("Connection Failed", "first");
    notifications_.show("Connection Failed", "second");
    notifications_.show("Recording Error", "other kind");
    notifications_.show("Connection Failed", "third");
    auto got = server.received();
    ASSERT_EQ(got.size(), 4u);
    // An id of 0 asks for a new notification. The server gives 7 to the first one, and the third
    // still replaces 7, not the 8 given to the other title in between.
    EXPECT_EQ(got[0].replaces_id, 0u);
    EXPECT_EQ(got[1].replaces_id, 7u);
    EXPECT_EQ(got[2].replaces_id, 0u);  // its own kind: given id 8
    EXPECT_EQ(got[3].replaces_id, 7u);
  }
  ErrorNotifications fresh;
  {
    // The block ends the refusing server before the next one starts, so the second message is
    // answered by a server that accepts it.
    test::FakeNotificationServer refusing(/*refuse=*/true);
    fresh.show("Session Expired", "unshown");
  }
  test::FakeNotificationServer again;
  fresh.show("Session Expired", "shown");
  ASSERT_EQ(again.received().size(), 1u);
  EXPECT_EQ(again.received()[0].replaces_id, 0u);
}

}  // namespace
}  // namespace mirovane::auth
