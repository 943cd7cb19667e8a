// The client binary's window under real window managers, with and without a tray host: a
// second launch brings the running program's window back and ends with status 0, leaving
// the running program's shortcut and files as they were; a close without a host
// minimises; the usage limit answered while the window is hidden is notified.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_backend/fake_backend.hpp"
#include "support/alsa_test_config.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"
#include "support/window_manager.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kPatience;

constexpr const char* kTitle = "Mirovane";

std::string state() { return test::managed_window_state(kTitle).value_or("none"); }
bool window_becomes(const std::string& wanted) {
  return test::wait_until([&] { return state() == wanted; }, kPatience);
}
// Asks the manager to close the window, as its title-bar button does.
bool close_window() {
  auto id = test::managed_window(kTitle);
  return id && test::run_command({"wmctrl", "-i", "-c", std::to_string(id)});
}

struct Files {
  std::string settings, auth;
  bool operator==(const Files&) const = default;
};
Files files_of(const test::ProgramDesk& desk) {
  return {test::read_text(desk.app_data() / "settings.json"), test::read_text(desk.app_data() / "auth.json")};
}

// A signed-in program whose tray item is up, its window shown and then closed with the
// manager's button, as a user does; the window is hidden once it returns.
test::ChildProcess start_signed_in_then_close(test::ProgramBinary& desk, const std::string& log) {
  desk.store_settings({{"onboarding_completed", true}});
  desk.store_sign_in("ada@mirovane.test");
  auto program = desk.start(log);
  if (!desk.tray().wait_for_item(kPatience)) ADD_FAILURE() << "no tray item\n" << desk.log(log);
  else if (!desk.sign_in_restored(log)) ADD_FAILURE() << "not signed in\n" << desk.log(log);
  else if (!window_becomes("Normal")) ADD_FAILURE() << "window " << state();
  else if (!close_window()) ADD_FAILURE() << "no window to close";
  else if (!test::wait_until([] { return state() != "Normal"; }, kPatience)) ADD_FAILURE() << "not closed";
  return program;
}

TEST(Window, ASecondLaunchBringsTheHiddenWindowBackUnderMutter) {
  test::ProgramBinary desk;  // with a tray host
  test::WindowManager wm(test::WindowManager::Kind::Mutter, desk.work());
  ASSERT_TRUE(wm.ready()) << test::read_text(desk.work() / "mutter.log");
  auto first = start_signed_in_then_close(desk, "first.log");
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(state(), "Iconic");  // hidden: the tray brings it back
  const Files before = files_of(desk);

  auto second = desk.start("second.log");
  auto status = second.wait_for(kPatience);
  ASSERT_TRUE(status) << desk.log("second.log");
  EXPECT_EQ(*status, 0) << desk.log("second.log");
  EXPECT_TRUE(window_becomes("Normal")) << state() << "\n" << desk.log("first.log");
  EXPECT_NE(desk.log("first.log").find("Another launch asked for the window"), std::string::npos);
  EXPECT_EQ(desk.log("second.log").find("HotKey"), std::string::npos) << desk.log("second.log");
  // The running program is untouched: its shortcut is still its own, its files unchanged.
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(test::HeldShortcut().held());
  EXPECT_TRUE(files_of(desk) == before);
}

TEST(Window, WithoutATrayHostACloseMinimisesAndALaunchRestores) {
  test::ProgramDesk desk;  // no tray host on this bus
  test::WindowManager wm(test::WindowManager::Kind::Openbox, desk.work());
  ASSERT_TRUE(wm.ready());
  const fs::path first_log = desk.work() / "first.log", second_log = desk.work() / "second.log";
  auto first = test::start_program_binary(first_log, {});
  ASSERT_TRUE(window_becomes("Normal")) << state() << "\n" << test::read_text(first_log);

  ASSERT_TRUE(close_window());
  ASSERT_TRUE(window_becomes("Iconic")) << state();
  auto second = test::start_program_binary(second_log, {});
  auto status = second.wait_for(kPatience);
  ASSERT_TRUE(status) << test::read_text(second_log);
  EXPECT_EQ(*status, 0) << test::read_text(second_log);
  EXPECT_TRUE(window_becomes("Normal")) << state();
  EXPECT_TRUE(first.running());
}

TEST(Window, TheLimitAnsweredWhileTheWindowIsHiddenIsNotified) {
  test::ProgramBinary desk;
  test::WindowManager wm(test::WindowManager::Kind::Openbox, desk.work());
  ASSERT_TRUE(wm.ready());
  test::FakeNotificationServer desktop;
  desk.backend().on_ws("/ws/transcribe",
                       {.greeting = {R"({"type":"limit_exceeded","message":"Weekly limit","words_used":2000,"words_limit":2000})"},
                        .on_frame = [](test::WsPeer& peer, const test::WsFrame& frame) {
                          if (!frame.binary) peer.close(1000);
                        }});
  auto client = start_signed_in_then_close(desk, "client.log");
  ASSERT_FALSE(HasFailure());

  test::PhysicalKeyboard keyboard;
  keyboard.down("LFSH");
  keyboard.down("AC01");
  ASSERT_TRUE(desk.backend().wait_for_ws([](const auto& c) { return !c.empty() && c[0].upgraded; }, kPatience))
      << desk.log("client.log");
  bool notified = test::wait_until([&] { return !desktop.received().empty(); }, kPatience);
  keyboard.up("AC01");
  keyboard.up("LFSH");
  ASSERT_TRUE(notified) << desk.log("client.log");
  auto got = desktop.received();
  EXPECT_EQ(got[0].title, "Weekly limit reached");
  EXPECT_EQ(got[0].body, "Weekly word limit exceeded. Upgrade to Pro for unlimited usage.");
  EXPECT_NE(desk.log("client.log").find("The weekly word limit is reached (2000 of 2000 words)"), std::string::npos);
}

}  // namespace
}  // namespace mirovane
