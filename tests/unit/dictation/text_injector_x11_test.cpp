#include <atomic>
#include <thread>
#include <vector>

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

// The next passage begins at once after one that bound every spare key, while the closed
// keyboard waits on a late thread to be dropped (a busy pool): the new keyboard finds the
// spare keys handed over as the passage closed, on a machine kept busy meanwhile.
TEST(InjectionHandOver, AKeyboardOpenedRightAfterTheCloseFindsTheSpareKeys) {
  test::Xvfb xvfb;
  test::ReceiverWindow receiver;
  InjectorSlot slot;
  const auto open_keyboard = test::x11_keyboard_factory();
  std::atomic<bool> stop_load{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&] {
      while (!stop_load) {
      }
    });
  std::vector<std::thread> drops;
  const Discard late_pool = [&](std::function<void()> drop) {
    drops.emplace_back([drop = std::move(drop)] {
      std::this_thread::sleep_for(300ms);
      drop();
    });
  };
  // Each passage has more characters than the spare keys hold; the next one all others.
  auto passage = [](char32_t first) {
    std::string out;
    for (char32_t c = first; c < first + 80; ++c) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  std::string want;
  for (char32_t first : {U'\u4e00', U'\u5000', U'\u5400'}) {
    transcription_listener(slot, transcription_payload(passage(first)), open_keyboard);
    finish_injection(slot, late_pool);
    want += passage(first) + " ";
  }
  stop_load = true;
  for (auto& t : load) t.join();
  for (auto& t : drops) t.join();
  auto got = receiver.arrived();
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
}

}  // namespace
}  // namespace mirovane::dictation
