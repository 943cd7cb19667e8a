// The account commands as the page reaches them: all of the table is there, arguments are
// checked by the dispatcher, and the answers are the modules' records.
#include <algorithm>

#include "app/account_commands.hpp"
#include "app_fixture.hpp"
#include "auth/token_store.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/minisign.hpp"

namespace mirovane::app::test {
namespace {

TEST(CommandTable, HoldsEveryCommandOnce) {
  auto names = build_command_table().names();
  // Adding or removing a command means changing this list and the count below it.
  const std::vector<std::string> expected = {
      "login", "solve_captcha", "restore_auth", "get_auth_state", "logout", "get_me", "generate_magic_link",
      "open_url", "get_vocabulary", "save_vocabulary", "check_update", "install_update", "restart_app", "test_mic",
      "set_shortcut", "enable_shortcut", "disable_shortcut", "restart_hotkey_listener", "start_fn_detection",
      "stop_fn_detection", "get_shortcut", "get_setting", "save_setting", "get_language", "set_language",
      "get_server_url", "set_server_url", "get_mic_device", "set_mic_device", "list_mic_devices", "set_dock_visible",
      "set_tray_visible", "get_appearance_settings", "is_onboarding_complete", "set_onboarding_complete",
      "refresh_tray_mic_devices", "hide_window", "check_permission", "get_permission_state", "check_mic_permission",
      "request_mic_permission", "open_mic_settings", "open_accessibility", "is_dev_mode", "get_system_locale"};
  // Guards the list above: a name dropped from it by accident is reported here, before the
  // comparison.
  ASSERT_EQ(expected.size(), 45u);
  // Sorting copies makes the order of registration irrelevant. They stay vectors rather than sets,
  // so a name present twice would still fail the comparison.
  auto sorted = names, want = expected;
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
}

TEST(UpdaterSettings, AreTheContextsInTheShippedProgram) {
  auto ctx = context::build_context();
  auto s = updater_settings(ctx);
  // Endpoints and key must come through unchanged from the context; the values below are literals,
  // so a new version number has to be entered here as well.
  EXPECT_EQ(s.endpoints, ctx.updater.endpoints);
  EXPECT_EQ(s.pubkey, ctx.updater.pubkey);
  EXPECT_EQ(s.current_version, "0.1.67");
  EXPECT_EQ(s.bundle_kind, "appimage");
  EXPECT_FALSE(s.allow_loopback_http);
  // A key that does not parse would make every install fail closed.
  EXPECT_TRUE(platform::minisign::parse_public_key(s.pubkey));
}

class AccountCommands : public AppFixture {
 protected:
  // Points the application at the loopback back end and stores a sign-in without a login request.
  // The lock on the sign-in is released on return, before a command needs it.
  void sign_in(mirovane::test::FakeBackend& backend) {
    *app_.state().server_url.lock() = backend.address();
    auto outer = app_.state().auth_state.lock();
    ASSERT_TRUE(auth::store_tokens(**outer, app_.events(), auth::AccessToken("acc"), auth::RefreshToken("ref"), "e@x"));
  }
};

TEST_F(AccountCommands, ArgumentsAreChecked) {
  // Answers are JSON text, hence the quotes inside the raw strings. A wrong element type carries
  // the JSON library's own message, while a missing key is named together with its command.
  EXPECT_EQ(call("save_vocabulary", R"({"terms":[1]})").value,
            R"("invalid args `terms` for command `save_vocabulary`: [json.exception.type_error.302] type must be string, but is number")");
  EXPECT_EQ(call("generate_magic_link", "{}").value,
            R"("invalid args `redirect` for command `generate_magic_link`: command generate_magic_link missing required key redirect")");
  // The host only begins with "localhost", so the check has to look at the whole host and not at
  // how the address starts.
  EXPECT_EQ(call("open_url", R"({"url":"http://localhost.evil.example/"})").value,
            R"("Only https://, localhost, and mailto: URLs are allowed")");
}

TEST_F(AccountCommands, SignedOutCommandsSendNothing) {
  for (auto name : {"get_me", "get_vocabulary"}) EXPECT_EQ(call(name).value, R"("Not authenticated")") << name;
  // The empty list is a valid argument, so the refusal comes from the command itself and not from
  // the argument check.
  EXPECT_EQ(call("save_vocabulary", R"({"terms":[]})").value, R"("Not authenticated")");
  EXPECT_EQ(call("generate_magic_link", R"({"redirect":"/"})").value, R"("Not authenticated")");
}

TEST_F(AccountCommands, FiguresVocabularyAndLinksFromTheDemoBackEnd) {
  mirovane::test::FakeBackend backend;
  // Routes that accept the tokens signed in here.
  auto me = mirovane::test::DemoAccount::demo_figures();
  // The demo figures get the address that sign_in() stores, so both describe the same account.
  me["email"] = "e@x";
  backend.on("GET", "/api/me", mirovane::test::Reply::json(200, me));
  backend.on("GET", "/api/vocabulary", mirovane::test::Reply::json(200, {{"terms", {"a"}}}));
  backend.on("POST", "/auth/magic-token", mirovane::test::Reply::json(200, {{"token", "t/k"}}));
  sign_in(backend);
  auto figures = call("get_me");
  ASSERT_TRUE(figures.ok) << figures.value;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also fixes the order of the first members.
  EXPECT_EQ(figures.value.rfind(R"({"email":"e@x","is_admin":false,"newsletter_consent":false,)", 0), 0u) << figures.value;
  EXPECT_NE(figures.value.find(R"("weekly_used":1234,"weekly_limit":5000)"), std::string::npos);
  EXPECT_EQ(call("get_vocabulary").value, R"(["a"])");
  // The token goes into the link as the back end sent it, "t/k", while the redirect is
  // percent-encoded: both slashes of "/en/dashboard" become "%2F".
  EXPECT_EQ(call("generate_magic_link", R"({"redirect":"/en/dashboard"})").value,
            "\"http://" + backend.address() + "/auth/magic-link?token=t/k&redirect=%2Fen%2Fdashboard\"");
}

}  // namespace
}  // namespace mirovane::app::test
