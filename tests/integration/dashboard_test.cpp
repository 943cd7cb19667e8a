// The real window, signed in against the loopback back end: the dashboard shows the back
// end's account figures, not the starting ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/run.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/main_thread.hpp"
#include "platform/webview_shell.hpp"
#include "support/environment.hpp"
#include "support/page_script.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The result is the script's value as JSON text: a string keeps its quotes, a boolean is a bare
// true or false.
Result<std::string> page(app::App& app, const std::string& body) {
  return test::run_in_page(app, body, 60s);
}

TEST(Dashboard, ShowsTheBackEndsFigures) {
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  test::FakeBackend backend;
  auto figures = test::DemoAccount::demo_figures();
  figures["email"] = "demo@mirovane.test";
  figures["usage"]["weekly_used"] = 1234;
  figures["usage"]["weekly_limit"] = 5000;
  // The free plan shows the weekly allowance.
  figures["subscription"]["tier"] = "free";
  figures["subscription"]["has_active_subscription"] = false;
  // The expiry lies decades ahead, so the token does not run out during the test, which scripts no
  // renewal route.
  std::string token = test::make_jwt({{"exp", 4102444800}});
  // The handler runs on the server's thread and holds copies, so changing the figures after this
  // point has no effect on the answer. A missing header also differs from the expected value and
  // gets 401.
  backend.on("GET", "/api/me", [figures, token](const test::RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer " + token) return test::Reply::json(401, {});
    return test::Reply::json(200, figures);
  });
  backend.on("GET", "/health", test::Reply::json(200, {{"status", "ok"}}));

  // A stored sign-in, finished onboarding, and the loopback back end as the server.
  fs::create_directories(home.app_data());
  // The address holds the port the back end took, so the back end must exist first. The temporary
  // stream closes, and so flushes, at the end of the statement.
  std::ofstream(home.app_data() / "settings.json")
      << json::dump(json::Json{{"server_url", backend.address()}, {"onboarding_completed", true}});
  std::ofstream(home.app_data() / "auth.json")
      << json::dump(json::Json{{"access_token", token}, {"refresh_token", "r1"}, {"email", "demo@mirovane.test"}});
  fs::permissions(home.app_data() / "auth.json", fs::perms::owner_read | fs::perms::owner_write);

  platform::mark_main_thread();
  ASSERT_TRUE(platform::init_gtk());
  app::Program program(context::build_context());
  program.start();
  auto& app = program.app();

  std::string shown;
  bool ok = test::run_until(
      [&] {
        if (!app.shell().has_window("main")) return false;
        // Stripping all but digits and the slash makes the check independent of grouping and
        // spacing: "1,234 / 5,000" becomes "1234/5000". A missing element or a failed script does
        // not match, so polling goes on.
        shown = page(app, "const v = document.querySelector('[data-part=usage] [data-value]');"
                          "return v ? v.textContent.replace(/[^0-9\\/]/g, '') : null;")
                    .value_or("");
        return shown == "\"1234/5000\"";
      },
      60s);
  // The streamed operands are evaluated only on failure, when the page's text helps to tell why.
  EXPECT_TRUE(ok) << "the usage card shows " << shown << "; the page reads "
                  << page(app, "return document.body.innerText;").value_or("?");
  EXPECT_GE(backend.count("/api/me"), 1u);
  // Digits of the whole page are joined, so a grouped "48,213" matches too.
  EXPECT_EQ(*page(app, "return document.body.innerText.replace(/[^0-9]/g, '').includes('48213');"), "true");
  EXPECT_EQ(*page(app, "return document.body.innerText.includes('demo@mirovane.test');"), "true");

  // The condition is never true, so this runs for the full half second.
  test::run_until([] { return false; }, 500ms);  // the first paint settles
  // The picture is for people to look at; the test passes without one.
  if (auto png = test::page_snapshot(app)) {
    fs::create_directories(MIROVANE_BINARY_DIR "/test-results");
    std::ofstream(MIROVANE_BINARY_DIR "/test-results/dashboard-webkit.png", std::ios::binary) << *png;
  }
}

}  // namespace
}  // namespace mirovane
