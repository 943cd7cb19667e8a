// Long passages typed by the real injector and keyboard into real applications that do what
// users' applications do meanwhile: stop reading for a while (SIGSTOP of the receiver's
// processes, then SIGCONT), stop for good, or lose the focus to another window and get it
// back. The shortcut is held on the X server's own keyboard device, as a person holds it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/environment.hpp"
#include "support/injection_rig.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;
using test::AppKind;

const std::string& japanese() { return test::kPassages[0].text; }

// A passage whose next rebinding takes only the keys of characters typed in its first
// burst: 20 characters used once, 52 used again and again, then 5 new ones. (Ideographs
// of the Chinese passage, which no layout here has.)
std::string first_burst_rebound() {
  std::vector<std::string> ideographs;
  const std::string& chinese = test::kPassages[1].text;
  for (std::size_t i = 0; i < chinese.size() && ideographs.size() < 77;) {
    std::size_t n = 1;
    while (i + n < chinese.size() && (static_cast<unsigned char>(chinese[i + n]) & 0xC0) == 0x80) ++n;
    auto c = chinese.substr(i, n);
    if (n == 3 && std::find(ideographs.begin(), ideographs.end(), c) == ideographs.end()) ideographs.push_back(c);
    i += n;
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += ideographs[i];
    return out;
  };
  return join(0, 20) + join(20, 72) + join(20, 72) + join(72, 77) + join(20, 30);
}

// The user types 32 letters of their own on the keyboard; answers them.
std::string typed_by_the_user(test::PhysicalKeyboard& person) {
  const char* keys[] = {"AD01", "AD02", "AD03", "AD04", "AD05", "AD06", "AD07", "AD08", "AD09", "AD10"};
  std::string own;
  for (std::size_t i = 0; i < 32; ++i) {
    person.tap(keys[i % 10]);
    own += "qwertyuiop"[i % 10];
  }
  return own;
}

// The injector's debug lines say when the keyboard waits before rebinding spare keys.
struct InterruptedTyping : testing::Test {
  void SetUp() override { log::set_filter("mirovane_client_lib::injector=debug"); }
  void TearDown() override { log::init_from_env(); }
  test::Xvfb xvfb;
};

struct StopCase {
  const char* name;
  AppKind app;
  std::optional<std::chrono::seconds> continued_after;  // none: not while the client types
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

struct StoppedReceiver : InterruptedTyping, testing::WithParamInterface<StopCase> {};

// The receiver is stopped while the keyboard waits for it to read the keys it is about to
// rebind, a backlog of about 200 key events whose patience is about 15 s. Continued after
// 20 s, every character arrives as meant. Never continued while typing goes on, the
// passage stops short: nothing wrong, no closing space, the keys left unread still bound.
TEST_P(StoppedReceiver, ReadsEveryKeyAsMeantOrThePassageStopsShort) {
  const StopCase& c = GetParam();
  log::Capture capture;
  test::PhysicalKeyboard person;
  auto app = test::ReceivingApp::start(c.app, 10ms);
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  ASSERT_TRUE(typing.hold(person));
  std::atomic<bool> typed{false};
  auto partial = typing.type_partial(japanese(), &typed);
  ASSERT_TRUE(test::wait_until([&] { return capture.count("before rebinding") > 0; }, test::kPatience));
  app->stop_reading();
  const auto stopped = std::chrono::steady_clock::now();
  if (c.continued_after) {
    std::this_thread::sleep_until(stopped + *c.continued_after);  // how long the user's application hangs
    app->go_on();
    partial.join();
    ASSERT_TRUE(typing.let_go(person));
    auto got = app->wait_for(japanese() + " ", 10s);
    EXPECT_TRUE(got == japanese() + " ") << test::first_difference(got, japanese() + " ");
    EXPECT_EQ(capture.count("stopped reading"), 0u);
    return;
  }
  ASSERT_TRUE(test::wait_until([&] { return typed.load(); }, 2 * test::kPatience));
  partial.join();
  ASSERT_TRUE(typing.let_go(person));
  EXPECT_EQ(capture.count("it stopped reading: nothing more is typed into it"), 1u);
  app->go_on();
  auto got = app->wait_for(japanese(), 10s);
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(got.size() < japanese().size() && japanese().starts_with(got))
      << "what it read is the passage's beginning, without a closing space: " << test::first_difference(got, japanese());
}

INSTANTIATE_TEST_SUITE_P(Receivers, StoppedReceiver,
                         testing::Values(StopCase{"continued", AppKind::Gtk, 20s}, StopCase{"never", AppKind::Qt, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The focus moves to a stopped window while the first binding waits for the window the
// passage began in, still busy with the user's own last keys: the keys typed on go to the
// stopped window, and the next rebinding, of the keys of the first burst, waits until it
// has read them, whatever the first window has read.
TEST_F(InterruptedTyping, ABindingIsConfirmedWithTheWindowTypedIntoNow) {
  log::Capture capture;
  test::PhysicalKeyboard person;
  auto first = test::ReceivingApp::start(AppKind::Gtk, 30ms);
  auto second = test::ReceivingApp::start(AppKind::Qt, 0ms);
  first->focus();
  const std::string own = typed_by_the_user(person);
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  ASSERT_TRUE(typing.hold(person));
  second->stop_reading();
  const std::string passage = first_burst_rebound();
  auto partial = typing.type_partial(passage);
  ASSERT_TRUE(test::wait_until([&] { return capture.count("[inject] bound ") > 0; }, test::kPatience));
  second->focus();
  std::this_thread::sleep_for(6s);  // how long the user's application hangs
  second->go_on();
  partial.join();
  ASSERT_TRUE(typing.let_go(person));
  std::string in_second;
  ASSERT_TRUE(test::wait_until(
      [&] {
        in_second = second->text();
        return in_second.ends_with(" ");
      },
      test::kPatience));
  auto in_first = first->wait_for(own, 2s);
  ASSERT_TRUE(in_first.starts_with(own)) << in_first;
  auto got = in_first.substr(own.size()) + second->wait_for(in_second, 2s);
  EXPECT_TRUE(got == passage + " ") << test::first_difference(got, passage + " ");
}

// The focus goes from the window typed into to another and back while a long partial is
// typed; the polish then erases nothing, so the text the user had written before stays.
TEST_F(InterruptedTyping, ThePolishErasesNothingOfTheUsersOwnText) {
  test::PhysicalKeyboard person;
  auto mine = test::ReceivingApp::start(AppKind::Gtk, 30ms);
  auto other = test::ReceivingApp::start(AppKind::Gtk, 0ms);
  mine->focus();
  const std::string own = typed_by_the_user(person);
  ASSERT_EQ(mine->wait_for(own, 10s), own);

  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  ASSERT_TRUE(typing.hold(person));
  auto partial = typing.type_partial(japanese());
  ASSERT_TRUE(test::wait_until([&] { return mine->text().size() >= own.size() + 60; }, test::kPatience));
  other->focus();
  ASSERT_TRUE(test::wait_until([&] { return !other->text().empty(); }, test::kPatience));
  mine->focus();
  partial.join();
  const std::string polish = "春の朝、駅前の喫茶店で友人と旅行の計画を話しました。";
  typing.type_polish(polish);
  ASSERT_TRUE(typing.let_go(person));

  std::string got;
  test::wait_until(
      [&] {
        got = mine->text();
        return got.ends_with(polish + " ");
      },
      test::kPatience);
  ASSERT_TRUE(got.starts_with(own)) << "the user's own text was erased: \"" << got << "\"";
  ASSERT_TRUE(got.ends_with(polish + " ")) << got;
  // The partial's characters are where they went: the other window holds the middle.
  std::string in_mine = got.substr(own.size(), got.size() - own.size() - polish.size() - 1);
  std::string in_other = other->text();
  std::size_t i = 0;
  while (i < in_mine.size() && in_mine[i] == japanese()[i]) ++i;
  while (i > 0 && (static_cast<unsigned char>(japanese()[i]) & 0xC0) == 0x80) --i;
  EXPECT_EQ(in_mine.substr(0, i) + in_other + in_mine.substr(i), japanese());
}

// The user types on their own keyboard into the window while the partial is typed there:
// the polish erases none of it, nor anything of the partial, and follows it.
TEST_F(InterruptedTyping, ThePolishErasesNoneOfTheKeysTheUserTypesMeanwhile) {
  test::PhysicalKeyboard person;
  auto app = test::ReceivingApp::start(AppKind::Gtk, 10ms);
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  ASSERT_TRUE(typing.hold(person));
  auto partial = typing.type_partial(japanese());
  ASSERT_TRUE(test::wait_until([&] { return app->text().size() >= 60; }, test::kPatience));
  for (const char* key : {"AD01", "AD02", "AD03"}) person.tap(key);  // q, w, e (or Q, W, E: Shift is held)
  partial.join();
  const std::string polish = "春の朝、駅前の喫茶店で友人と旅行の計画を話しました。";
  typing.type_polish(polish);
  ASSERT_TRUE(typing.let_go(person));

  std::string got = app->wait_for(japanese() + polish + " ", 10s);
  std::string own;
  std::erase_if(got, [&](char c) {
    if (!std::strchr("qweQWE", c)) return false;
    own += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
  });
  EXPECT_EQ(own, "qwe") << "keys of the user's were erased";
  EXPECT_TRUE(got == japanese() + polish + " ") << test::first_difference(got, japanese() + polish + " ");
}

// The focus moves to another window once the passage is typed: its closing space is not
// typed there, before the next dictation's text.
TEST_F(InterruptedTyping, TheClosingSpaceGoesOnlyToThePassagesWindow) {
  test::PhysicalKeyboard person;
  auto first = test::ReceivingApp::start(AppKind::Gtk, 0ms);
  auto second = test::ReceivingApp::start(AppKind::Gtk, 0ms);
  first->focus();
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  ASSERT_TRUE(typing.hold(person));
  typing.type_partial("the first dictation").join();
  ASSERT_EQ(first->wait_for("the first dictation", 10s), "the first dictation");
  second->focus();
  ASSERT_TRUE(typing.let_go(person));
  ASSERT_TRUE(typing.hold(person));
  typing.type_partial("the second").join();
  ASSERT_TRUE(typing.let_go(person));
  EXPECT_EQ(second->wait_for("the second ", 10s), "the second ");
  EXPECT_EQ(first->wait_for("the first dictation", 2s), "the first dictation");
}

}  // namespace
}  // namespace mirovane::dictation
