// Two running programs of one user on one data directory, as with a second X session
// beside the local one: what one program stores stays, whatever the other one writes when
// it quits. The first program runs in this process, its page and sign-in at hand; the
// second is the program's own binary on a display, bus and tray host of its own, quit
// from its tray menu as a user quits it. The back end is the demo account's, which spends
// each refresh token as it answers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "auth/token_refresh.hpp"
#include "auth/token_store.hpp"
#include "auth/tokens.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/page_script.hpp"
#include "support/program_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kPatience;

// The stored sign-in is the demo account's, which neither program renews at start.
class FirstProgram : public test::SignedInProgram {
 public:
  static app::App& first() { return app(); }
  static fs::path data() { return desk().app_data(); }

 private:
  void prepare(test::ProgramDesk& desk) override { desk.store_demo_sign_in(); }
};

json::Json stored(const std::string& name) {
  auto parsed = json::parse(test::read_text(FirstProgram::data() / name));
  return parsed ? *parsed : json::Json();
}

std::optional<std::string> held_refresh_token() {
  auto outer = FirstProgram::first().auth().auth.lock();
  if (!*outer) return std::nullopt;
  auto token = auth::read_slot((*outer)->refresh_token);
  return token ? std::optional(token->reveal()) : std::nullopt;
}

Result<std::string> page(const std::string& body) { return test::run_in_page(FirstProgram::first(), body, 60s); }
bool page_until(const std::string& expression) { return test::page_until(FirstProgram::first(), expression, kPatience); }

// The second program on a session of its own, started once the first has restored the
// sign-in, so both hold what the files held then.
class TwoPrograms : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page_until("document.querySelector('[data-action=\"account\"]')")) << "the first program's page";
    ASSERT_TRUE(held_refresh_token());
    second_ = test::start_program_binary(
        log_, {.env = {{"DISPLAY", display_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}}});
    item_ = tray_.wait_for_item(kPatience);
    ASSERT_TRUE(item_) << test::read_text(log_);
    ASSERT_TRUE(test::run_until([&] { return test::read_text(log_).find("Restored the stored sign-in") != std::string::npos; },
                                kPatience))
        << test::read_text(log_);
  }

  // Quits the second program from its tray menu and waits for it to end.
  void quit_second() {
    // The page rebuilds the menu as it starts (the microphones), and a click on a node of
    // the menu before goes nowhere: clicked again, from the menu as it is then, until the
    // program ends. Its answer tells nothing: a program that quits may not give one.
    std::optional<int> status;
    auto clicked = std::chrono::steady_clock::time_point{};
    ASSERT_TRUE(test::run_until(
        [&] {
          if ((status = second_.wait_for(0ms))) return true;
          if (std::chrono::steady_clock::now() - clicked < 3s) return false;
          clicked = std::chrono::steady_clock::now();
          auto menu = tray_.menu(*item_);
          if (const auto* quit = menu ? menu->find("Quit Mirovane") : nullptr) (void)tray_.click(*item_, quit->id);
          return false;
        },
        kPatience))
        << test::read_text(log_);
    EXPECT_EQ(*status, 0) << test::read_text(log_);
  }

  test::TempDir work_;
  const fs::path log_ = work_.path() / "second.log";
  // The second session: the same home, another display, bus and tray host. This process
  // (the first program, which may connect to its bus again at any time) stays on its own.
  const std::string first_display_ = std::getenv("DISPLAY");
  const std::string first_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  test::Xvfb display_;
  test::DbusSession bus_;
  test::FakeStatusWatcher tray_;
  struct FirstSessionAgain {
    FirstSessionAgain(const std::string& display, const std::string& bus) {
      env.set("DISPLAY", display);
      env.set("DBUS_SESSION_BUS_ADDRESS", bus);
    }
    test::ScopedEnv env;
  } first_again_{first_display_, first_bus_};
  test::ChildProcess second_;
  std::optional<test::FakeStatusWatcher::Item> item_;
};

TEST_F(TwoPrograms, ASignOutInOneStaysWhenTheOtherQuits) {
  ASSERT_TRUE(page("document.querySelector('[data-action=\"account\"]').click();"
                   "await new Promise((r) => setTimeout(r, 50));"
                   "[...document.querySelectorAll('[data-part=\"account-menu\"] button')]"
                   "  .find((b) => b.textContent.trim() === 'Sign out').click(); return null;"));
  ASSERT_TRUE(test::run_until([] { return !stored("auth.json").contains("refresh_token"); }, kPatience))
      << stored("auth.json").dump();
  quit_second();
  auto file = stored("auth.json");
  EXPECT_FALSE(file.contains("access_token")) << file.dump();
  EXPECT_FALSE(file.contains("refresh_token")) << file.dump();
}

TEST_F(TwoPrograms, ARenewalInOneStaysWhenTheOtherQuits) {
  const auto spent = *held_refresh_token();
  std::optional<auth::AccessToken> held;
  {
    auto outer = FirstProgram::first().auth().auth.lock();
    held = auth::read_slot((*outer)->access_token);
  }
  ASSERT_TRUE(held);
  // The account requests' renewal, as a refused request starts it.
  auto renewal = auth::renew_session_tokens(FirstProgram::first().auth(), FirstProgram::desk().backend().address(), *held);
  ASSERT_TRUE(renewal.token) << renewal.token.error().message;
  const auto renewed = held_refresh_token();
  ASSERT_TRUE(renewed && *renewed != spent);
  quit_second();
  EXPECT_EQ(stored("auth.json").value("refresh_token", ""), *renewed) << "the spent " << spent << " came back";
}

TEST_F(TwoPrograms, ASettingChosenInOneStaysWhenTheOtherQuits) {
  ASSERT_TRUE(page("document.querySelector('[data-action=\"account\"]').click();"
                   "await new Promise((r) => setTimeout(r, 50));"
                   "[...document.querySelectorAll('[data-part=\"account-menu\"] button')]"
                   "  .find((b) => b.textContent.trim() === 'Settings').click(); return null;"));
  ASSERT_TRUE(page_until("[...document.querySelectorAll('[data-slot=\"tabs-trigger\"]')].find((t) => "
                         "t.textContent === 'Preferences')"));
  ASSERT_TRUE(page("[...document.querySelectorAll('[data-slot=\"tabs-trigger\"]')].find((t) => "
                   "t.textContent === 'Preferences').click(); return null;"));
  ASSERT_TRUE(page_until("document.querySelector('[data-part=\"interface-language\"] [data-value=\"de\"]')"));
  ASSERT_TRUE(page("document.querySelector('[data-part=\"interface-language\"] [data-value=\"de\"]').click(); return null;"));
  ASSERT_TRUE(test::run_until([] { return stored("settings.json").value("ui_language", "") == "de"; }, kPatience));
  quit_second();
  EXPECT_EQ(stored("settings.json").value("ui_language", ""), "de") << stored("settings.json").dump();
}

// Another program signs out (a program of ours on this profile, in a process of its own):
// the first program's next account fetch follows that sign-out before it sends anything
// with the signed-out token, and its page shows the sign-in screen.
TEST_F(TwoPrograms, ASignOutInTheOtherIsFollowedBeforeTheTokenIsUsed) {
  std::optional<auth::AccessToken> held;
  {
    auto outer = FirstProgram::first().auth().auth.lock();
    held = auth::read_slot((*outer)->access_token);
  }
  ASSERT_TRUE(held);
  const std::string bearer = "Bearer " + held->reveal();
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The sign-out's change of the file, as that program's logout makes it.
    auto store = auth::open_token_store();
    if (!store) std::_Exit(2);
    for (const char* key : {"access_token", "refresh_token", "email"}) store->remove(key);
    std::_Exit(store->save() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto& backend = FirstProgram::desk().backend();
  auto sent_with_old = [&] {
    auto asked = backend.requests_to("/api/me");
    return std::count_if(asked.begin(), asked.end(), [&](const auto& r) { return r.header("Authorization") == bearer; });
  };
  const auto before = sent_with_old();
  // The window comes to the front: the page fetches the account.
  ASSERT_TRUE(page("window.dispatchEvent(new Event('focus')); return null;"));
  EXPECT_TRUE(page_until("document.querySelector('[data-screen=\"login\"]')"))
      << page("return document.body.textContent;").value_or("");
  EXPECT_EQ(sent_with_old(), before) << "the account was fetched with the signed-out token";
  EXPECT_FALSE(held_refresh_token());
  EXPECT_EQ(auth::get_auth_state(FirstProgram::first().auth()).authenticated, false);
}

}  // namespace
}  // namespace mirovane

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new mirovane::FirstProgram);
  return RUN_ALL_TESTS();
}
