#include "platform/x11/keyboard.hpp"

#include <gtest/gtest.h>

#include "platform/x11/shortcuts.hpp"
#include "support/environment.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::platform {
namespace {

using namespace std::chrono_literals;

// Latin accents, ß, €, Cyrillic, CJK, an emoji, and a capital A that the default
// shortcut Shift+A would swallow if typed with Shift on its own key.
const std::string kSample = "Grüße aus Köln: 5 € für ß, ÄÖÜ, Привет, 東京 😀 Say A word";

// Types the way the injector does: bursts of 20 characters, 15 ms apart.
void type_paced(X11Keyboard& kb, std::string_view text) {
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool boundary = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (count == 20 || i == text.size()) {
      auto out = kb.type_text(text.substr(start, i - start));
      ASSERT_TRUE(out.ok()) << out.error->message;
      start = i;
      count = 0;
      if (i < text.size()) std::this_thread::sleep_for(15ms);
    }
    ++count;
  }
}

struct X11KeyboardTest : testing::TestWithParam<std::string> {
  test::Xvfb xvfb;
  void SetUp() override { test::set_layout(xvfb.display(), GetParam()); }
};

TEST_P(X11KeyboardTest, TextArrivesExactlyUnderTheLayout) {
  test::ReceiverWindow receiver;
  auto kb = X11Keyboard::open();
  ASSERT_TRUE(kb) << kb.error().message;
  type_paced(**kb, kSample + "\nline two\tend");
  EXPECT_EQ(receiver.arrived(), kSample + "\nline two\tend");

  auto erased = (*kb)->press_backspace(12);
  ASSERT_TRUE(erased.ok());
  EXPECT_EQ(erased.done, 12u);
  EXPECT_EQ(receiver.arrived(), kSample + "\n");
}

TEST_P(X11KeyboardTest, TypingWhileTheShortcutIsHeldWithShiftDown) {
  test::ReceiverWindow receiver;
  std::atomic<int> presses{0}, releases{0};
  auto shortcuts = X11Shortcuts::start([&](const KeyChord&, KeyState s) {
    (s == KeyState::Pressed ? presses : releases)++;
  });
  ASSERT_TRUE(shortcuts);
  const KeyChord shift_a{chord_modifier::kShift, "KeyA"};
  ASSERT_TRUE((*shortcuts)->register_chord(shift_a));
  auto kb = X11Keyboard::open();
  ASSERT_TRUE(kb);
  (*kb)->avoid([&] { return (*shortcuts)->registered(); });

  test::PhysicalKeyboard person;
  person.down("LFSH");
  person.down("AC01");
  ASSERT_TRUE(test::wait_until([&] { return presses == 1; }, test::kPatience));
  std::this_thread::sleep_for(800ms);  // past the auto-repeat delay
  receiver.clear();
  type_paced(**kb, "hi " + kSample);
  EXPECT_EQ(receiver.arrived(), "hi " + kSample) << "held Shift must not change typed text";
  person.up("AC01");
  person.up("LFSH");
  ASSERT_TRUE(test::wait_until([&] { return releases == 1; }, test::kPatience));

  // Armed again: our own capital A goes through, and does not fire the shortcut.
  receiver.clear();
  type_paced(**kb, "A and AAA");
  EXPECT_EQ(receiver.arrived(), "A and AAA");
  EXPECT_EQ(presses, 1);

  // The user's own typing is normal afterwards (nothing stuck).
  receiver.clear();
  person.tap("AC02");
  EXPECT_EQ(receiver.arrived(), GetParam() == "ru" ? "ы" : "s");
}

INSTANTIATE_TEST_SUITE_P(Layouts, X11KeyboardTest, testing::Values("us", "de", "ru"),
                         [](const auto& info) { return info.param; });

TEST(X11Keyboard, CapsLockDoesNotChangeTypedTextAndStaysOn) {
  test::Xvfb xvfb;
  test::ReceiverWindow receiver;
  test::PhysicalKeyboard person;
  person.tap("CAPS");
  auto kb = X11Keyboard::open();
  ASSERT_TRUE(kb);
  type_paced(**kb, "Mixed Case ä");
  EXPECT_EQ(receiver.arrived(), "Mixed Case ä");
  receiver.clear();
  person.tap("AC02");
  EXPECT_EQ(receiver.arrived(), "S");
}

TEST(X11Keyboard, FollowsTheActiveGroup) {
  test::Xvfb xvfb;
  auto p = test::ChildProcess::spawn({"setxkbmap", "-display", xvfb.display(), "us,ru", "-option", "grp:alt_shift_toggle"});
  ASSERT_EQ(p.wait_for(10s), 0);
  test::ReceiverWindow receiver;
  test::PhysicalKeyboard person;
  person.down("LALT");
  person.tap("LFSH");
  person.up("LALT");
  auto kb = X11Keyboard::open();
  ASSERT_TRUE(kb);
  type_paced(**kb, "abc где");
  EXPECT_EQ(receiver.arrived(), "abc где");
  receiver.clear();
  person.tap("AC02");
  EXPECT_EQ(receiver.arrived(), "ы") << "typing left the second group active";
}

// The shortcut can change while a passage is typed (the settings page): our own text
// must keep clear of the new one from the next burst on.
TEST(X11Keyboard, AvoidsTheShortcutInForceAfterAChange) {
  test::Xvfb xvfb;
  test::ReceiverWindow receiver;
  std::atomic<int> presses{0};
  auto shortcuts = X11Shortcuts::start([&](const KeyChord&, KeyState s) {
    if (s == KeyState::Pressed) ++presses;
  });
  ASSERT_TRUE(shortcuts);
  const KeyChord shift_a{chord_modifier::kShift, "KeyA"}, shift_b{chord_modifier::kShift, "KeyB"};
  ASSERT_TRUE((*shortcuts)->register_chord(shift_a));
  auto kb = X11Keyboard::open();
  ASSERT_TRUE(kb);
  (*kb)->avoid([&] { return (*shortcuts)->registered(); });
  type_paced(**kb, "Say A word, ");
  ASSERT_TRUE((*shortcuts)->unregister_chord(shift_a));
  ASSERT_TRUE((*shortcuts)->register_chord(shift_b));
  type_paced(**kb, "Big B, And A");
  EXPECT_EQ(receiver.arrived(), "Say A word, Big B, And A");
  EXPECT_EQ(presses, 0) << "our own text fired the shortcut";
}

// The program ends while a long spare-key passage is typed: typing stops between two keys,
// what was typed arrives as typed, and every key is as it was before the passage.
TEST(X11Keyboard, TheEndStopsTypingAndBlanksEverySpareKeyItBound) {
  test::Xvfb xvfb;
  test::ReceiverWindow receiver;
  const std::string before = test::keymap_dump();
  auto kb = X11Keyboard::open();
  ASSERT_TRUE(kb);
  const std::string& passage = test::kPassages[0].text;
  (*kb)->expect_text(passage);
  KeyOutcome out;
  std::thread typing([&] { out = (*kb)->type_text(passage); });
  ASSERT_TRUE(test::wait_until(
      [&] { return !receiver.text().empty() && !test::keycodes_changed(before, test::keymap_dump()).empty(); },
      test::kPatience));
  X11Keyboard::release_left_over();
  typing.join();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(ErrorKind::Cancelled)) << out.error->message;
  EXPECT_EQ(test::keymap_dump(), before);
  EXPECT_EQ(receiver.arrived(), test::first_scalars(passage, out.done));
  EXPECT_EQ((*kb)->type_text("more").done, 0u) << "typing went on after the end";

  X11Keyboard::carry_on();  // as after a restart that failed
  auto next = (*kb)->type_text("more 東京");
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(receiver.arrived(), test::first_scalars(passage, out.done) + "more 東京");
}

TEST(X11Keyboard, FailsCleanlyWithoutADisplay) {
  auto kb = X11Keyboard::open(":9999");
  ASSERT_FALSE(kb);
  EXPECT_EQ(kb.error().message, "Failed to open X display :9999");
}

}  // namespace
}  // namespace mirovane::platform
