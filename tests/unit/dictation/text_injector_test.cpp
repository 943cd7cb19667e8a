/*
 * Checks how dictated text reaches the keyboard: in bursts of limited size, with earlier results
 * erased only while that is still correct. A fake keyboard and a fake pause write into one
 * Recorder, so a test can compare the order of erasing, typing and waiting as well as the
 * resulting text. The first tests drive TextInjector directly through partial, replace and
 * finalize calls. The later ones cover the reading of JSON payloads and the listeners, which share
 * one injector through a slot.
 */
#include "dictation/text_injector.hpp"
#include "dictation/result_typing.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {

// Records every keyboard call and pause in one timeline: "bs:20", "type:hello", "sleep:15".
struct Recorder {
  std::vector<std::string> timeline;
  // There is one screen for all windows: changing focus neither switches nor clears it. Text typed
  // after a focus change is simply appended, so the window tests judge by the timeline.
  std::string screen;           // what the focused window would show
  std::uint64_t focus = 1;
  std::optional<std::size_t> fail_after;  // typed scalars before the keyboard breaks
  std::size_t typed_total = 0;
  // One entry is used up per type_text call that completes. Each entry lists window and character
  // count in typing order, and does not change focus.
  std::deque<std::vector<platform::Delivery>> went_to;  // what the next bursts report, if anything
  std::uint64_t foreign = 0;  // keys the user pressed on a keyboard of their own
};

// Keeps only a reference to the Recorder, because the injector takes ownership of the keyboard
// while the test still has to read what it did. The Recorder must therefore outlive the injector.
class FakeKeyboard final : public platform::KeyboardSimulator {
 public:
  explicit FakeKeyboard(Recorder& r) : r_(r) {}
  platform::KeyOutcome type_text(std::string_view utf8) override {
    r_.timeline.push_back("type:" + std::string(utf8));
    platform::KeyOutcome out;
    for (std::size_t i = 0; i < utf8.size();) {
      // Tested before each scalar, so a burst can break midway: done then holds what already
      // reached the screen, and the error is returned along with it.
      if (r_.fail_after && r_.typed_total == *r_.fail_after) {
        out.error = Error{"display gone"};
        return out;
      }
      // UTF-8 continuation bytes have the top bits 10, so the loop extends n to the end of the
      // scalar: "ü" is C3 BC and gives n = 2. One scalar then counts as one character, as one
      // BackSpace does.
      std::size_t n = 1;
      while (i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80) ++n;
      r_.screen += utf8.substr(i, n);
      i += n;
      ++out.done;
      ++r_.typed_total;
    }
    // With nothing queued, went_to keeps its default. Tests that do not care about delivery rely
    // on the injector then going by the focused window.
    if (!r_.went_to.empty()) {
      out.went_to = r_.went_to.front();
      r_.went_to.pop_front();
    }
    return out;
  }
  platform::KeyOutcome press_backspace(std::size_t count) override {
    r_.timeline.push_back("bs:" + std::to_string(count));
    // Stops quietly at an empty screen yet reports the full count, so erasing too much shows up in
    // the timeline, not as an error.
    for (std::size_t i = 0; i < count && !r_.screen.empty(); ++i) {
      std::size_t end = r_.screen.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(r_.screen[end]) & 0xC0) == 0x80) --end;
      r_.screen.erase(end);
    }
    return {count, std::nullopt};
  }
  std::optional<std::uint64_t> focused_window() override { return r_.focus; }
  std::uint64_t foreign_keys() override { return r_.foreign; }

 private:
  Recorder& r_;
};

// The pause is injected as well: it records its length instead of sleeping, which keeps the tests
// fast and puts waits in order with the keys. Declare the Recorder before the injector, since both
// callbacks refer to it.
TextInjector make(Recorder& r) {
  return TextInjector(std::make_unique<FakeKeyboard>(r),
                      [&r](std::chrono::milliseconds d) { r.timeline.push_back("sleep:" + std::to_string(d.count())); });
}

using Timeline = std::vector<std::string>;

// 45 characters split into 20 + 20 + 5, with a pause only between bursts: none follows the last.
TEST(TextInjector, TypesInBurstsOfTwentyWithPausesBetween) {
  Recorder r;
  auto inj = make(r);
  std::string text(45, 'x');
  ASSERT_EQ(inj.inject_partial(text), 45u);
  EXPECT_EQ(r.timeline, (Timeline{"type:" + std::string(20, 'x'), "sleep:15", "type:" + std::string(20, 'x'),
                                  "sleep:15", "type:xxxxx"}));
  EXPECT_EQ(inj.typed_chars(), 45u);
}

// 41 characters need BackSpace bursts of 20 + 20 + 1. The one-character rest matters: losing it
// would leave an "a" before "ok".
TEST(TextInjector, ErasesThePreviousResultInBurstsThenTypesWithoutAPause) {
  Recorder r;
  auto inj = make(r);
  ASSERT_TRUE(inj.inject_partial(std::string(41, 'a')));
  r.timeline.clear();
  ASSERT_EQ(inj.replace_text("ok"), 2u);
  EXPECT_EQ(r.timeline, (Timeline{"bs:20", "sleep:15", "bs:20", "sleep:15", "bs:1", "type:ok"}));
  EXPECT_EQ(r.screen, "ok");
}

TEST(TextInjector, CountsUnicodeScalarsNotBytes) {
  Recorder r;
  auto inj = make(r);
  // 20 scalars of two to four bytes each stay one burst.
  std::string mixed = "über€😀東京ß" + std::string("Привет, мир");
  // 9 scalars in the first literal and 11 in the second. Together they take 40 bytes, so a limit
  // counted in bytes would have split them into two bursts.
  ASSERT_EQ(count_scalars(mixed), 20u);
  ASSERT_EQ(inj.inject_partial(mixed), 20u);
  EXPECT_EQ(r.timeline, Timeline{"type:" + mixed});

  ASSERT_TRUE(inj.inject_partial("über"));
  EXPECT_EQ(r.timeline.back(), "type:über");
  EXPECT_EQ(inj.typed_chars(), 4u);
  r.timeline.clear();
  // ASSERT_TRUE asks whether the call succeeded, not whether the count is nonzero: an empty text
  // succeeds with 0.
  ASSERT_TRUE(inj.inject_partial(""));
  EXPECT_EQ(r.timeline, Timeline{"bs:4"}) << "an empty result erases and types nothing";
  EXPECT_EQ(inj.typed_chars(), 0u);
  EXPECT_EQ(r.screen, "");
}

TEST(TextInjector, FinalizeTypesOneSpaceAndClosesThePassage) {
  Recorder r;
  auto inj = make(r);
  ASSERT_TRUE(inj.inject_partial("Hello"));
  ASSERT_TRUE(inj.finalize());
  EXPECT_EQ(inj.typed_chars(), 0u);
  r.timeline.clear();
  ASSERT_TRUE(inj.inject_partial("Next"));
  EXPECT_EQ(r.timeline, Timeline{"type:Next"}) << "nothing of the closed passage is erased";
  EXPECT_EQ(r.screen, "Hello Next");
}

TEST(TextInjector, NeverErasesIntoAnotherWindow) {
  Recorder r;
  auto inj = make(r);
  ASSERT_TRUE(inj.inject_partial("draft"));
  r.focus = 2;  // the user moved on
  r.timeline.clear();
  ASSERT_TRUE(inj.replace_text("Draft."));
  EXPECT_EQ(r.timeline, Timeline{"type:Draft."});
  // 6 and not 11: the abandoned "draft" no longer counts, so a later erase cannot reach back to
  // it.
  EXPECT_EQ(inj.typed_chars(), 6u);
}

// Where each burst of a 40-character partial went, as the keyboard tells it, and the window
// focused when the polish comes: BackSpaces only where every character went.
struct DeliveryCase {
  const char* name;
  std::vector<std::vector<platform::Delivery>> bursts;
  bool erases;
};

// Focus stays at 1 throughout, so comparing only the current focus with the starting one would
// erase in every case. The reported deliveries are what tells the cases apart.
TEST(TextInjector, ErasesOnlyInTheWindowThatReceivedTheWholePassage) {
  const DeliveryCase cases[] = {
      {"all into the focused window", {{{1, 20}}, {{1, 12}, {1, 8}}}, true},
      {"away and back between bursts", {{{1, 20}}, {{2, 20}}}, false},
      {"away and back within a burst", {{{1, 5}, {2, 10}, {1, 5}}, {{1, 20}}}, false},
      {"the focus moved while a burst was typed", {{{1, 5}, {std::nullopt, 15}}, {{1, 20}}}, false},
      {"all into a window focused no more", {{{2, 20}}, {{2, 20}}}, false},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto inj = make(r);
    // Two entries for the two bursts of 20. Both are used up by the partial, so the polish itself
    // types without a report.
    r.went_to.assign(c.bursts.begin(), c.bursts.end());
    ASSERT_TRUE(inj.inject_partial(std::string(40, 'p'))) << c.name;
    r.timeline.clear();
    ASSERT_TRUE(inj.replace_text("ok")) << c.name;
    if (c.erases)
      EXPECT_EQ(r.timeline, (Timeline{"bs:20", "sleep:15", "bs:20", "type:ok"})) << c.name;
    else
      EXPECT_EQ(r.timeline, Timeline{"type:ok"}) << c.name;
    EXPECT_EQ(inj.typed_chars(), 2u) << c.name;
  }
}

// The user's own keys, pressed before the passage began or after: only the passage's own
// characters are ever erased, and the polish follows them when it cannot tell.
TEST(TextInjector, KeysOfTheUsersOwnKeyboardStopTheErase) {
  Recorder r;
  auto inj = make(r);
  // The counter is a running total, so what matters is its change since the passage began.
  // Starting at 3 shows that an earlier nonzero value does not block the erase.
  r.foreign = 3;  // typed before the dictation
  ASSERT_TRUE(inj.inject_partial("draft"));
  r.timeline.clear();
  ASSERT_TRUE(inj.inject_partial("drafts"));
  EXPECT_EQ(r.timeline, (Timeline{"bs:5", "type:drafts"}));
  ++r.foreign;  // a key of the user's while the partial is there
  r.timeline.clear();
  ASSERT_TRUE(inj.replace_text("Drafts."));
  EXPECT_EQ(r.timeline, Timeline{"type:Drafts."});
  EXPECT_EQ(r.screen, "draftsDrafts.");
  r.timeline.clear();
  // Typing "Drafts." started a new passage with the counter at its current value, so its 7
  // characters can be erased again while the older "drafts" stays.
  ASSERT_TRUE(inj.replace_text("Done."));
  EXPECT_EQ(r.timeline, (Timeline{"bs:7", "type:Done."})) << "what followed is a passage of its own";
}

// The closing space goes to the window the passage's last characters went to, or nowhere.
TEST(TextInjector, FinalizeTypesTheSpaceOnlyIntoThePassagesWindow) {
  struct Case {
    const char* name;
    std::vector<std::vector<platform::Delivery>> bursts;  // of a 5-character partial
    std::uint64_t focus_at_end;
    bool space;
  };
  const Case cases[] = {
      {"still there", {}, 1, true},
      {"the focus moved on", {}, 2, false},
      {"moved while typing, ended in the focused window", {{{1, 2}, {2, 3}}}, 2, true},
      {"ended in a window focused no more", {{{2, 5}}}, 1, false},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto inj = make(r);
    r.went_to.assign(c.bursts.begin(), c.bursts.end());
    ASSERT_TRUE(inj.inject_partial("hello")) << c.name;
    r.focus = c.focus_at_end;
    r.timeline.clear();
    ASSERT_TRUE(inj.finalize()) << c.name;
    EXPECT_EQ(r.timeline, c.space ? Timeline{"type: "} : Timeline{}) << c.name;
    EXPECT_EQ(inj.typed_chars(), 0u) << c.name;
  }
  Recorder r;
  auto inj = make(r);
  ASSERT_TRUE(inj.inject_partial(""));
  r.focus = 2;
  ASSERT_TRUE(inj.finalize());
  EXPECT_EQ(r.timeline, Timeline{"type: "}) << "nothing typed: the space goes where the focus is";
}

TEST(TextInjector, APartialReplacingAPartialErasesByTheSameRule) {
  Recorder r;
  auto inj = make(r);
  // One burst each for "first" and "again". The split delivery counts against "first" only; once
  // "again" has arrived whole, erasing is allowed again.
  r.went_to = {{{1, 2}, {2, 3}}, {{1, 5}}};
  ASSERT_TRUE(inj.inject_partial("first"));
  r.timeline.clear();
  ASSERT_TRUE(inj.inject_partial("again"));
  EXPECT_EQ(r.timeline, Timeline{"type:again"}) << "part of the first partial went to another window";
  r.timeline.clear();
  ASSERT_TRUE(inj.inject_partial("third"));
  EXPECT_EQ(r.timeline, (Timeline{"bs:5", "type:third"})) << "the second went whole to the focused window";
}

TEST(TextInjector, APartialFailureCountsWhatIsOnScreen) {
  Recorder r;
  auto inj = make(r);
  // The first burst of 20 passes and the second breaks after 5 of its 10 characters. The call
  // fails, but the 25 must still be remembered or the next erase would leave some behind.
  r.fail_after = 25;
  auto typed = inj.inject_partial(std::string(30, 'z'));
  ASSERT_FALSE(typed);
  EXPECT_EQ(inj.typed_chars(), 25u);
  r.fail_after.reset();
  ASSERT_TRUE(inj.replace_text("fine"));
  EXPECT_EQ(r.screen, "fine") << "the retype erases exactly the 25 characters that arrived";
}

TEST(TextInjector, ControlCharactersOtherThanNewlineAndTabAreNotTyped) {
  Recorder r;
  auto inj = make(r);
  // Dropped are ESC, the carriage return, DEL and U+0085; the "[2J" after ESC is ordinary text and
  // stays. The result counts the 10 characters left after filtering, which is also the number of
  // BackSpaces needed later.
  ASSERT_EQ(inj.inject_partial("a\x1b[2Jb\r\nc\td\x7f\u0085e"), 10u);
  EXPECT_EQ(r.screen, "a[2Jb\nc\tde");
  EXPECT_EQ(typable_text("plain"), "plain");
}

// An absent value means the payload cannot be read as that record, while an empty string is a
// valid result with no text.
struct PayloadCase {
  std::string_view payload;
  std::optional<std::string_view> transcription, polish;
};

TEST(ResultPayloads, ReadAsTheirRecords) {
  // The polish reader accepts the text under either key and ignores a mistyped language, which
  // makes the transcription reader refuse. Arrays are read by position. Duplicate keys, a second
  // document after the first and a bare string are refused by both.
  const PayloadCase cases[] = {
      {R"({"language":"de","language_probability":0.9,"text":"Hallo","type":"transcription"})", "Hallo", "Hallo"},
      {R"({"language":null,"language_probability":null,"text":"","type":"transcription"})", "", ""},
      {R"({"polished_text":"Hello.","segment_id":"final","type":"polish_result"})", std::nullopt, "Hello."},
      {R"({"type":"t","text":"a","text":"b"})", std::nullopt, std::nullopt},
      {R"({"type":"t","text":"x","language":5})", std::nullopt, "x"},
      {R"(["transcription","four",null,null])", "four", std::nullopt},
      {R"(["polish","two"])", std::nullopt, "two"},
      {R"(["polish_result","final","three"])", std::nullopt, "three"},
      {R"({"type":"t","text":"a"} {"type":"t","text":"b"})", std::nullopt, std::nullopt},
      {R"({"type":"t"})", std::nullopt, std::nullopt},
      {"hello", std::nullopt, std::nullopt},
      {R"("text")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcription_text(c.payload), c.transcription) << c.payload;
    EXPECT_EQ(polish_text(c.payload), c.polish) << c.payload;
  }
}

// Members are destroyed in reverse order, so the slot, whose injector's keyboard refers to r, goes
// before r does. Keep r declared first.
struct Listeners : testing::Test {
  Recorder r;
  InjectorSlot slot;
  int opened = 0;
  TextInjector::KeyboardFactory factory = [this]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    ++opened;
    return std::make_unique<FakeKeyboard>(r);
  };
};

TEST_F(Listeners, TranscriptionCreatesTheInjectorPolishReplacesReleaseCloses) {
  polish_listener(slot, R"({"polished_text":"Early.","segment_id":"final","type":"polish_result"})");
  EXPECT_FALSE(slot.lock()->has_value()) << "polish never creates an injector";
  transcription_listener(slot, R"({"language":null,"language_probability":null,"text":"hello world","type":"transcription"})", factory);
  polish_listener(slot, R"({"polished_text":"Hello, world.","segment_id":"final","type":"polish_result"})");
  // An unreadable payload leaves the existing text and injector alone; the space typed next still
  // lands after the polished sentence.
  transcription_listener(slot, "not json", factory);
  finish_injection(slot);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(r.screen, "Hello, world. ");
  EXPECT_FALSE(slot.lock()->has_value());
  finish_injection(slot);
  EXPECT_EQ(r.screen, "Hello, world. ") << "no injector, no trailing space";
}

// A failed creation leaves the slot empty, which is what lets the next result try again. The text
// of the failed attempt is not kept: the same payload sent twice yields "hi" once.
TEST_F(Listeners, FailedCreationIsLoggedAndRetriedAtTheNextResult) {
  log::Capture capture;
  bool broken = true;
  TextInjector::KeyboardFactory flaky = [&]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    if (broken) return fail("Failed to open X display :99");
    return std::make_unique<FakeKeyboard>(r);
  };
  const char* payload = R"({"language":null,"language_probability":null,"text":"hi","type":"transcription"})";
  transcription_listener(slot, payload, flaky);
  EXPECT_EQ(capture.count("Failed to create text injector: Failed to open X display :99"), 1u);
  EXPECT_FALSE(slot.lock()->has_value());
  broken = false;
  transcription_listener(slot, payload, flaky);
  EXPECT_EQ(r.screen, "hi");
}

TEST_F(Listeners, PoisonedSlotIsUsedAfterAWarning) {
  slot.poison();
  // The warning has to pass the filter to be captured. The filter outlives the test, so it is set
  // to "error" at the end, and the checks in between are EXPECTs, which do not return early and
  // skip that.
  log::set_filter("warn");
  log::Capture capture;
  transcription_listener(slot, R"({"type":"transcription","text":"still typed"})", factory);
  EXPECT_EQ(r.screen, "still typed");
  EXPECT_EQ(capture.count("Recovering from poisoned Mutex"), 1u);
  log::set_filter("error");
}

}  // namespace
}  // namespace mirovane::dictation
