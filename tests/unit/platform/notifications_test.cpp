#include "platform/notifications.hpp"

#include <gtest/gtest.h>

#include "support/desktop_bus.hpp"
#include "support/environment.hpp"

namespace mirovane::platform {
namespace {

class NotificationsTest : public testing::Test {
 protected:
  test::DbusSession bus_;
};

TEST_F(NotificationsTest, ServiceReceivesTextsUnchangedAndNothingElse) {
  test::FakeNotificationServer server;
  // Markup, newlines and length are the service's business, not ours to rewrite.
  const std::string body = "Line one\nLine <b>two</b> & " + std::string(3000, 'x');
  auto id = notify({"Mirovane", "Connection Lost", body});
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 7u);

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Mirovane");
  EXPECT_EQ(got[0].title, "Connection Lost");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].icon, "");
  EXPECT_EQ(got[0].actions, 0u);
  EXPECT_EQ(got[0].hints, 0u);
  EXPECT_EQ(got[0].expire_timeout, -1);
}

TEST_F(NotificationsTest, InvalidUtf8IsRepairedRatherThanBreakingTheCall) {
  test::FakeNotificationServer server;
  auto id = notify({"Mirovane", "Recording Error", std::string("bad \xff\xfe bytes")});
  ASSERT_TRUE(id) << id.error().message;
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.substr(0, 4), "bad ");
  EXPECT_NE(got[0].body.find("bytes"), std::string::npos);
}

TEST_F(NotificationsTest, FailuresAreErrorValues) {
  // Nobody owns the name on this bus.
  auto none = notify({"Mirovane", "Session Expired", "Please sign in again."});
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().message.empty());

  test::FakeNotificationServer refusing(/*refuse=*/true);
  auto refused = notify({"Mirovane", "Session Expired", "Please sign in again."});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("notifications are off"), std::string::npos) << refused.error().message;
}

TEST(NotificationsNoBus, MissingSessionBusIsAnErrorValue) {
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirovane-test-bus");
  auto r = notify({"Mirovane", "t", "b"}, std::chrono::milliseconds(500));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace mirovane::platform
