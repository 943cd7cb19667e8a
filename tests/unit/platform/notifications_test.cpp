#include "platform/notifications.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/thread_starts.hpp"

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

// At the process's limit of threads the caller still gets its answer: an error, at once.
TEST_F(NotificationsTest, WithoutAThreadToDeliverItNothingIsSent) {
  test::FakeNotificationServer server;
  Result<std::uint32_t> r;
  {
    test::RefusedThreadStarts refused;
    r = notify({"Mirovane", "Recording Error", "Audio capture failed"});
    EXPECT_EQ(refused.refused(), 1);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot show the notification: failed to spawn thread");
  // The next call has its thread again.
  ASSERT_TRUE(notify({"Mirovane", "Recording Error", "Audio capture failed"}));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(NotificationsNoBus, MissingSessionBusIsAnErrorValue) {
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirovane-test-bus");
  auto r = notify({"Mirovane", "t", "b"}, std::chrono::milliseconds(500));
  EXPECT_FALSE(r);
}

TEST(NotificationsNoBus, ABusThatNeverAnswersIsGivenUpOnAtTheDeadline) {
  // A socket that takes connections and never says a word: the greeting never comes.
  auto dir = std::filesystem::temp_directory_path() / ("mirovane-mute-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "bus").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

  auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [] { return notify({"Mirovane", "t", "b"}, std::chrono::milliseconds(300)); });
  // Generous for a loaded machine; without a bound on connecting the call never returns.
  bool ended = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(listener);  // ends a call still waiting, so the test itself never hangs
  EXPECT_TRUE(ended) << "notify waited past its deadline for a silent bus";
  EXPECT_FALSE(call.get());
  if (ended) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirovane::platform
