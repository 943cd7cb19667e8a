#include "platform/x11/shortcuts.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <X11/Xlib-xcb.h>

#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::platform {
namespace {

using namespace std::chrono_literals;
namespace mod = chord_modifier;

// What the listener thread reported, in order: "P:Shift+KeyA", "R:Shift+KeyA".
struct Events {
  std::mutex m;
  std::vector<std::string> seen;
  void add(const KeyChord& c, KeyState s) {
    std::scoped_lock l(m);
    seen.push_back((s == KeyState::Pressed ? "P:" : "R:") + describe(c));
  }
  std::vector<std::string> get() {
    std::scoped_lock l(m);
    return seen;
  }
};

struct X11ShortcutsTest : testing::Test {
  test::Xvfb xvfb;
  Events events;
  std::unique_ptr<X11Shortcuts> shortcuts;
  const KeyChord shift_a{mod::kShift, "KeyA"};

  void SetUp() override {
    auto started = X11Shortcuts::start([this](const KeyChord& c, KeyState s) { events.add(c, s); });
    ASSERT_TRUE(started) << started.error().message;
    shortcuts = std::move(*started);
  }
  bool saw(std::size_t n) { return test::wait_until([&] { return events.get().size() >= n; }, 5s); }
};

TEST_F(X11ShortcutsTest, HeldKeyIsOnePressAndOneReleaseWhateverOrderTheKeysGoUp) {
  ASSERT_TRUE(shortcuts->register_chord(shift_a));
  test::PhysicalKeyboard kb;
  // Held well past the server's auto-repeat delay; first the key, then the modifier up.
  kb.down("LFSH");
  kb.down("AC01");
  std::this_thread::sleep_for(1500ms);
  kb.up("AC01");
  kb.up("LFSH");
  ASSERT_TRUE(saw(2));
  // The modifier let go first: the release still belongs to the key.
  kb.down("LFSH");
  kb.down("AC01");
  std::this_thread::sleep_for(300ms);
  kb.up("LFSH");
  kb.up("AC01");
  ASSERT_TRUE(saw(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.get(), (std::vector<std::string>{"P:Shift+KeyA", "R:Shift+KeyA", "P:Shift+KeyA", "R:Shift+KeyA"}));
}

TEST_F(X11ShortcutsTest, FiresWithLockModifiersOnAndFollowsTheKeyUnderOtherLayouts) {
  test::set_layout(xvfb.display(), "ru");
  ASSERT_TRUE(shortcuts->register_chord({mod::kControl, "KeyA"}));
  test::PhysicalKeyboard kb;
  kb.tap("NMLK");  // NumLock on
  kb.tap("CAPS");  // CapsLock on
  kb.down("LCTL");
  kb.tap("AC01");
  kb.up("LCTL");
  ASSERT_TRUE(saw(2));
  // Other keys with the same modifier are not taken (a grab of keycode 0 would take all).
  kb.down("LCTL");
  kb.tap("AC02");
  kb.up("LCTL");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.get(), (std::vector<std::string>{"P:Ctrl+KeyA", "R:Ctrl+KeyA"}));
}

TEST_F(X11ShortcutsTest, AChordHeldByAnotherClientIsRefusedWithAnError) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  xcb_connection_t* conn = XGetXCBConnection(other);
  auto* setup = xcb_get_setup(conn);
  xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  KeyCode a = XKeysymToKeycode(other, XK_a);
  auto cookie = xcb_grab_key_checked(conn, 0, root, XCB_MOD_MASK_SHIFT, a, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  ASSERT_EQ(xcb_request_check(conn, cookie), nullptr);

  auto refused = shortcuts->register_chord(shift_a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HotKey already registered: Shift+KeyA");
  EXPECT_TRUE(shortcuts->registered().empty());

  XCloseDisplay(other);  // its grabs go with it
  EXPECT_TRUE(shortcuts->register_chord(shift_a));
  auto twice = shortcuts->register_chord(shift_a);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "HotKey already registered: Shift+KeyA");
  EXPECT_EQ(shortcuts->registered(), std::vector<KeyChord>{shift_a});
}

TEST_F(X11ShortcutsTest, UnregisteringAHeldChordEndsItsPressAndStopsIt) {
  ASSERT_TRUE(shortcuts->register_chord(shift_a));
  test::PhysicalKeyboard kb;
  kb.down("LFSH");
  kb.down("AC01");
  ASSERT_TRUE(saw(1));
  ASSERT_TRUE(shortcuts->unregister_chord(shift_a));
  ASSERT_TRUE(saw(2));
  kb.up("AC01");
  kb.down("AC01");
  kb.up("AC01");
  kb.up("LFSH");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.get(), (std::vector<std::string>{"P:Shift+KeyA", "R:Shift+KeyA"}));
  EXPECT_FALSE(shortcuts->unregister_chord(shift_a));
}

// Stopped ahead of its end, as the application does: work handed over before the stop
// runs, nothing after it; a press goes unreported, a registration answers at once, and
// the registered chords can still be read.
TEST_F(X11ShortcutsTest, AStoppedListenerRunsNothingMoreButStillAnswers) {
  ASSERT_TRUE(shortcuts->register_chord(shift_a));
  std::atomic<int> ran{0};
  shortcuts->post([&] { ++ran; });
  shortcuts->stop();
  EXPECT_EQ(ran, 1);
  shortcuts->post([&] { ++ran; });
  auto late = shortcuts->register_chord({mod::kControl, "KeyB"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The shortcut listener has stopped");
  EXPECT_EQ(shortcuts->registered(), std::vector<KeyChord>{shift_a});
  test::PhysicalKeyboard kb;
  kb.down("LFSH");
  kb.tap("AC01");
  kb.up("LFSH");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events.get().empty());
  EXPECT_EQ(ran, 1);
}

TEST_F(X11ShortcutsTest, AKeyTheLayoutLacksIsRefused) {
  auto refused = shortcuts->register_chord({mod::kControl, "Launch"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported key for a shortcut: Launch");
}

}  // namespace
}  // namespace mirovane::platform
