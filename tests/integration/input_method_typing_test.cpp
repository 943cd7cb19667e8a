// Long passages typed by the real injector and keyboard into real applications that hand
// their keys to an input-method framework, as most desktops have them: fcitx5 running on
// the test's own display and bus with its default keyboard engine, each receiver loading
// its module (checked in its memory map) or reaching it over XIM (xterm), with and without
// a window manager. A partial is typed, then the polish erasing it; the text must arrive as
// it was sent, and the user's input method is left as it was.
//
// Firefox loses a key pressed again while the framework still has its last press (a
// doubled letter, BackSpace bursts left short, the partial left before the polish): its
// cases show that a repeated key waits for the window to have the last press back. xterm
// and fcitx5 pass its keys one at a time: fcitx5 queues the keys xterm hands it until
// xterm has answered the one before, and xterm looks each up when it comes back, so a key
// may be read long after xterm has taken in every event we sent after it. Its reading is
// only estimated; its multi-script cases show the estimate keeps up with that queue (with
// the user's Shift held every lowercase letter is on a spare key, and an estimate that
// ran ahead had the polish's first letters come out as the characters bound next).
//
// fcitx5 hands each key back to Chromium as a keyval and state alone (ForwardKey), and
// Chromium finds the key for them again then, with the keymap of that moment: its cases
// show that a lowercase letter typed on a spare key while the user holds Shift does not
// come back a capital (found on the layout's own key), and that no spare key is rebound
// before Chromium had its keys back (it typed the next character bound there). Chromium
// mostly reads the key it was sent, but now and then (on a loaded machine) the first key
// of the keymap holding the keyval: the multi-script cases show that a "." typed under the
// user's Shift does not come back as the keypad's Delete key, which holds KP_Decimal on its
// NumLock level (it did in 11 of 144 loaded dictations, typed on the key holding KP_Decimal
// on both levels).
//
// MIROVANE_TYPING_RUNS=N runs each case N times in a row.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/log.hpp"
#include "support/environment.hpp"
#include "support/fcitx_rig.hpp"
#include "support/injection_rig.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/window_manager.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;
using test::AppKind;

struct Case {
  AppKind app;
  std::size_t passage;  // in test::kPassages
  bool window_manager;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(test::app_name(c.app)) + "_" + test::kPassages[c.passage].name +
         (c.window_manager ? "_openbox" : "_bare");
}

constexpr std::size_t kJapanese = 0, kMixed = 3;

std::vector<Case> cases() {
  std::vector<Case> out;
  for (AppKind app : {AppKind::Gtk, AppKind::Gtk4, AppKind::Qt, AppKind::Chromium, AppKind::Firefox, AppKind::Xterm})
    for (std::size_t passage : {kMixed, kJapanese})
      for (bool wm : {false, true}) out.push_back({app, passage, wm});
  return out;
}

int runs() {
  const char* n = std::getenv("MIROVANE_TYPING_RUNS");
  return n ? std::max(1, std::atoi(n)) : 1;
}

struct ThroughFcitx5 : testing::TestWithParam<Case> {
  void SetUp() override { log::init_from_env(); }
  test::Xvfb xvfb;
  test::DbusSession bus;
};

TEST_P(ThroughFcitx5, PassagesArriveExactlyAndTheInputMethodIsLeftAsFound) {
  const Case& c = GetParam();
  const std::string& passage = test::kPassages[c.passage].text;
  std::optional<test::Openbox> wm;
  if (c.window_manager) wm.emplace();
  test::Fcitx5 fcitx;
  test::PhysicalKeyboard person;
  auto app = test::ReceivingApp::start(c.app, 0ms);
  if (const auto module = test::Fcitx5::module(c.app); !module.empty())
    ASSERT_TRUE(app->loads(module)) << test::app_name(c.app) << " did not load " << module;
  // The focused window has an input context of the framework's.
  ASSERT_TRUE(test::wait_until([&] { return fcitx.input_method() == "keyboard-us"; }, test::kPatience));
  const int state = fcitx.state();
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  for (int run = 0; run < runs(); ++run) {
    app->clear();
    const auto took = typing.dictate(person, passage);
    ASSERT_TRUE(took) << "run " << run;
    std::cout << "run " << run << ": typed in " << took->count() << " ms\n";
    auto got = app->wait_for(passage + " ", 10s);
    EXPECT_TRUE(got == passage + " ") << "run " << run << ": " << test::first_difference(got, passage + " ");
    EXPECT_EQ(fcitx.input_method(), "keyboard-us") << "run " << run;
    EXPECT_EQ(fcitx.state(), state) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, ThroughFcitx5, testing::ValuesIn(cases()), case_name);

// xterm hands its keys to fcitx5's XIM server and looks each up only when fcitx5 hands it
// back: while fcitx5 is stopped for longer than a reading is estimated to take, no spare
// key may be rebound, or the keys it still holds come back as the characters bound later.
// (A confirmation of xterm's reading by its answer to a request of ours, followed by a
// round trip through fcitx5, let every character of the passage come out as one bound
// later: fcitx5 queues xterm's keys, and answers others, until xterm has had the one before.)
struct XtermThroughFcitx5 : testing::Test {
  void SetUp() override { log::init_from_env(); }
  test::Xvfb xvfb;
  test::DbusSession bus;
};

TEST_F(XtermThroughFcitx5, KeysHeldByAStoppedFrameworkComeBackAsTyped) {
  const std::string& passage = test::kPassages[kJapanese].text;
  test::Fcitx5 fcitx;
  test::PhysicalKeyboard person;
  auto app = test::ReceivingApp::start(AppKind::Xterm, 0ms);
  ASSERT_TRUE(test::wait_until([&] { return fcitx.input_method() == "keyboard-us"; }, test::kPatience));
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  ASSERT_TRUE(typing.hold(person));
  // Stopped as typing begins, for longer than a reading is estimated to take (the first
  // look at fcitx5 waits 2 s for its answer).
  fcitx.stop();
  auto typed = typing.type_results(test::first_scalars(passage, 80), passage);
  std::this_thread::sleep_for(6s);
  fcitx.carry_on();
  typed.join();
  ASSERT_TRUE(typing.let_go(person));
  auto got = app->wait_for(passage + " ", 10s);
  EXPECT_TRUE(got == passage + " ") << test::first_difference(got, passage + " ");
}

}  // namespace
}  // namespace mirovane::dictation
