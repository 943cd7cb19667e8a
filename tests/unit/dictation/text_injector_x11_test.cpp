#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/hotkey_commands.hpp"
#include "dictation/result_typing.hpp"
#include "platform/x11_keyboard.hpp"
#include "platform/x11_shortcuts.hpp"
#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;

std::string transcription(std::string_view text) {
  return nlohmann::json{{"language", nullptr}, {"language_probability", nullptr}, {"text", text},
                        {"type", "transcription"}}
      .dump();
}

std::string polish(std::string_view text) {
  return nlohmann::json{{"polished_text", text}, {"segment_id", "final"}, {"type", "polish_result"}}.dump();
}

struct InjectionUnderX : testing::TestWithParam<std::string> {
  test::Xvfb xvfb;
  void SetUp() override { test::set_layout(xvfb.display(), GetParam()); }
};

// One dictation as the session driver runs it: the shortcut held with Shift down, results
// typed from another thread, the polish replacing the passage, the release's space.
TEST_P(InjectionUnderX, PolishReplacesThePassageWhileTheShortcutIsHeld) {
  test::ReceiverWindow receiver;
  InjectorSlot slot;
  std::atomic<int> presses{0};
  auto shortcuts = platform::X11Shortcuts::start(hotkey_handler([&] { ++presses; }, [&] { finish_injection(slot); }));
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE((*shortcuts)->register_chord({platform::chord_modifier::kShift, "KeyA"}));
  TextInjector::KeyboardFactory open_keyboard = [&]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    auto kb = platform::X11Keyboard::open();
    if (!kb) return tl::unexpected(kb.error());
    (*kb)->avoid([&] { return (*shortcuts)->registered(); });
    return std::unique_ptr<platform::KeyboardSimulator>(std::move(*kb));
  };

  test::PhysicalKeyboard person;
  person.down("LFSH");
  person.down("AC01");
  ASSERT_TRUE(test::wait_until([&] { return presses == 1; }));

  const std::string first = "grüße aus köln für 5 € und ß, привет из токио 東京 😀 and a few more words to erase";
  const std::string polished = "Grüße aus Köln: 5 € für ß. Привет, 東京 😀! Say A word.";
  std::thread worker([&] {
    transcription_listener(slot, transcription(first), open_keyboard);
    polish_listener(slot, polish(polished));
  });
  worker.join();
  EXPECT_EQ(receiver.settled(), polished);

  person.up("AC01");
  person.up("LFSH");
  EXPECT_EQ(receiver.settled(), polished + " ");
  EXPECT_FALSE(slot.lock()->has_value());
  EXPECT_EQ(presses, 1) << "our own capital A never fires the shortcut";
}

INSTANTIATE_TEST_SUITE_P(Layouts, InjectionUnderX, testing::Values("us", "de", "ru"),
                         [](const auto& info) { return info.param; });

TEST(InjectionFocus, ErasesNothingOnceTheFocusHasMoved) {
  test::Xvfb xvfb;
  test::ReceiverWindow first;
  InjectorSlot slot;
  TextInjector::KeyboardFactory open_keyboard = []() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    auto kb = platform::X11Keyboard::open();
    if (!kb) return tl::unexpected(kb.error());
    return std::unique_ptr<platform::KeyboardSimulator>(std::move(*kb));
  };
  transcription_listener(slot, transcription("draft"), open_keyboard);
  EXPECT_EQ(first.settled(), "draft");

  test::ReceiverWindow second;  // takes the focus, holding the user's own text
  second.clear();
  polish_listener(slot, polish("Draft."));
  EXPECT_EQ(second.settled(), "Draft.");
  EXPECT_EQ(first.text(), "draft");
}

}  // namespace
}  // namespace mirovane::dictation
