#include <gtest/gtest.h>

#include "dictation/text_injector.hpp"
#include "support/environment.hpp"
#include "support/injection_rig.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;

using test::polish_payload;
using test::transcription_payload;

struct InjectionUnderX : testing::TestWithParam<std::string> {
  test::Xvfb xvfb;
  void SetUp() override { test::set_layout(xvfb.display(), GetParam()); }
};

// One dictation as the session driver runs it: the shortcut held with Shift down, results
// typed from another thread, the polish replacing the passage, the release's space.
TEST_P(InjectionUnderX, PolishReplacesThePassageWhileTheShortcutIsHeld) {
  test::ReceiverWindow receiver;
  test::ShortcutTyping typing;

  test::PhysicalKeyboard person;
  ASSERT_TRUE(typing.hold(person));

  const std::string first = "grüße aus köln für 5 € und ß, привет из токио 東京 😀 and a few more words to erase";
  const std::string polished = "Grüße aus Köln: 5 € für ß. Привет, 東京 😀! Say A word.";
  typing.type_results(first, polished).join();
  EXPECT_EQ(receiver.arrived(), polished);

  ASSERT_TRUE(typing.let_go(person));
  EXPECT_EQ(receiver.arrived(), polished + " ");
  EXPECT_FALSE(typing.slot().lock()->has_value());
  EXPECT_EQ(typing.presses(), 1) << "our own capital A never fires the shortcut";
}

INSTANTIATE_TEST_SUITE_P(Layouts, InjectionUnderX, testing::Values("us", "de", "ru"),
                         [](const auto& info) { return info.param; });

TEST(InjectionFocus, ErasesNothingOnceTheFocusHasMoved) {
  test::Xvfb xvfb;
  test::ReceiverWindow first;
  InjectorSlot slot;
  const auto open_keyboard = test::x11_keyboard_factory();
  transcription_listener(slot, transcription_payload("draft"), open_keyboard);
  EXPECT_EQ(first.arrived(), "draft");

  test::ReceiverWindow second;  // takes the focus, holding the user's own text
  second.clear();
  polish_listener(slot, polish_payload("Draft."));
  EXPECT_EQ(second.arrived(), "Draft.");
  EXPECT_EQ(first.arrived(), "draft");
}

}  // namespace
}  // namespace mirovane::dictation
