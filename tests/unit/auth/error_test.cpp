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
  test::DbusSession bus_;
};

TEST_F(ErrorNotificationTest, ShowsTitleAndBodyWithoutLogging) {
  test::FakeNotificationServer server;
  log::Capture logs;
  show_error_notification("Session Expired", "Your session has expired. Please sign in again.");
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
    std::optional<test::FakeNotificationServer> refusing;
    if (service_present) refusing.emplace(/*refuse=*/true);
    log::Capture logs;
    show_error_notification("Connection Failed", "Could not reach the server");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN  mirovane_client_lib::error] "
                            "Failed to show notification (Connection Failed - Could not reach the server): "),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace mirovane::auth
