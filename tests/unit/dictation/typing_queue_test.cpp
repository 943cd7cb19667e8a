#include "dictation/typing_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/environment.hpp"

namespace mirovane::dictation {
namespace {

// A keyboard whose text operation number `hold_at` waits until the test lets it go, and
// which ends an operation on a stop request that came after it began, as the X11 keyboard
// does.
struct KeyGate {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0, hold_at = 0;
  bool waiting = false;
  std::vector<std::string> typed;
};

class GatedKeyboard final : public platform::KeyboardSimulator {
 public:
  explicit GatedKeyboard(std::shared_ptr<KeyGate> g) : g_(std::move(g)) {}
  void watch(platform::StopCheck check) override { check_ = check; }
  platform::KeyOutcome type_text(std::string_view text) override {
    std::unique_lock l(g_->m);
    if (++g_->calls == g_->hold_at) {
      g_->waiting = true;
      g_->cv.notify_all();
      g_->cv.wait(l, [&] { return g_->hold_at == 0; });
      g_->waiting = false;
    }
    if (check_.requested()) return {0, platform::typing_stopped()};
    g_->typed.emplace_back(text);
    return {count_scalars(text)};
  }
  platform::KeyOutcome press_backspace(std::size_t count) override {
    std::scoped_lock l(g_->m);
    g_->typed.push_back("backspace " + std::to_string(count));
    return {count};
  }
  std::optional<std::uint64_t> focused_window() override { return 1; }

 private:
  std::shared_ptr<KeyGate> g_;
  platform::StopCheck check_;
};

std::string transcription(std::string_view text) {
  return R"({"type":"transcription","text":")" + std::string(text) + R"("})";
}
std::string polish(std::string_view text) {
  return R"({"polished_text":")" + std::string(text) + R"(","segment_id":"final","type":"polish_result"})";
}

class TypingQueueTest : public testing::Test {
 protected:
  ~TypingQueueTest() override {
    let_go();
    queue_.stop();
    for (auto& t : elsewhere_) t.join();
  }
  // The keyboard's `call`th text operation waits; true once it does.
  void hold(int call) {
    std::scoped_lock l(gate_->m);
    gate_->hold_at = call;
  }
  bool held() {
    return test::wait_until([&] {
      std::scoped_lock l(gate_->m);
      return gate_->waiting;
    });
  }
  void let_go() {
    {
      std::scoped_lock l(gate_->m);
      gate_->hold_at = 0;
    }
    gate_->cv.notify_all();
  }
  std::vector<std::string> typed_when_idle() {
    EXPECT_TRUE(test::wait_until([&] { return queue_.idle(); }));
    std::scoped_lock l(gate_->m);
    return gate_->typed;
  }

  std::shared_ptr<KeyGate> gate_ = std::make_shared<KeyGate>();
  InjectorSlot slot_;
  std::vector<std::thread> elsewhere_;
  TypingQueue queue_{slot_,
                     [gate = gate_]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
                       return std::make_unique<GatedKeyboard>(gate);
                     },
                     [this](std::function<void()> work) { elsewhere_.emplace_back(std::move(work)); }};
};

// Asked for from several threads, typed in order: the partial, the polish erasing it, the
// closing space; a polish with no passage open types nothing.
TEST_F(TypingQueueTest, TypesWhatIsAskedForInOrder) {
  queue_.type_polish(polish("nothing yet"));
  queue_.type_transcription(transcription("hello wrld"));
  std::thread([&] { queue_.type_polish(polish("Hello, world.")); }).join();
  queue_.close_passage();
  queue_.type_polish(polish("too late"));
  EXPECT_EQ(typed_when_idle(),
            (std::vector<std::string>{"hello wrld", "backspace 10", "Hello, world.", " "}));
}

// A press while a long result is typed cuts nothing: the result, the polish, the closing
// space and what came in before the press are all typed, then the next dictation's.
TEST_F(TypingQueueTest, ANewPassageFollowsThePreviousOneWhole) {
  hold(2);  // its second burst
  queue_.type_transcription(transcription(std::string(45, 'a')));
  ASSERT_TRUE(held());
  queue_.type_polish(polish("Aaa."));
  queue_.close_passage();  // the release
  queue_.type_transcription(transcription("late"));  // came in after it
  queue_.close_passage();  // the next press
  queue_.type_transcription(transcription("next"));
  let_go();
  EXPECT_EQ(typed_when_idle(),
            (std::vector<std::string>{std::string(20, 'a'), std::string(20, 'a'), "aaaaa", "backspace 20",
                                      "backspace 20", "backspace 5", "Aaa.", " ", "late", " ", "next"}));
}

// The program ends while a long result is typed: it stops between two bursts, no result
// queued is typed (a closing space may still be).
TEST_F(TypingQueueTest, TheEndStopsTheResultInProgressAndDropsTheQueuedOnes) {
  hold(2);
  queue_.type_transcription(transcription(std::string(45, 'a')));
  ASSERT_TRUE(held());
  queue_.type_polish(polish("the polish of it"));
  queue_.close_passage();
  std::thread end([&] { queue_.stop(); });
  ASSERT_TRUE(test::wait_until([&] { return slot_.stop.requests() > 0; }));
  let_go();
  end.join();
  std::scoped_lock l(gate_->m);
  ASSERT_FALSE(gate_->typed.empty());
  EXPECT_EQ(gate_->typed[0], std::string(20, 'a'));
  EXPECT_TRUE(std::all_of(gate_->typed.begin() + 1, gate_->typed.end(), [](const auto& t) { return t == " "; }))
      << gate_->typed.size();
}

// The end comes while the closing space is typed: the space is not stopped.
TEST_F(TypingQueueTest, TheEndLetsAClosingSpaceFinish) {
  hold(2);  // the space
  queue_.type_transcription(transcription("words"));
  queue_.close_passage();
  ASSERT_TRUE(held());
  std::thread end([&] { queue_.stop(); });
  let_go();
  end.join();
  std::scoped_lock l(gate_->m);
  EXPECT_EQ(gate_->typed, (std::vector<std::string>{"words", " "}));
}

}  // namespace
}  // namespace mirovane::dictation
