// The real client ended while it types a passage that needs the spare keys: by a signal,
// by the tray's Quit, or killed outright. What the keymap holds is read from the X server
// (every keycode's keysyms, as `xmodmap -pke` prints them); what the next run types is
// read from the window it types into.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include <X11/keysym.h>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/alsa_test_config.hpp"
#include "support/case_names.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
using namespace mirovane::test;
using namespace std::chrono_literals;

const std::string& passage() { return kPassages[0].text; }

class KeymapAfterEnd : public testing::Test {
 protected:
  KeymapAfterEnd() {
    auto speech = spoken_raw(desk_.work(), "this is a dictation of a long passage", 48000, true, 1.0);
    write_file(desk_.work() / "speech.raw", speech);
    desk_.use_microphone(AlsaTestConfig::file_device("Mic", desk_.work() / "speech.raw", "") + "pcm.!default \"Mic\"\n");
    // Every dictation brings the passage as soon as it connects; a done ends the session.
    desk_.backend().on_ws("/ws/transcribe",
                          {.greeting = {json::Json{{"type", "transcription"}, {"text", passage()}}.dump()},
                           .on_frame = [](WsPeer& peer, const WsFrame& frame) {
                             if (!frame.binary) peer.close(1000);
                           }});
    desk_.store_settings({{"onboarding_completed", true}});
    desk_.store_sign_in("demo@mirovane.test");
  }

  // The client started and ready for a press.
  ChildProcess start(const std::string& log_name) {
    auto client = desk_.start(log_name);
    EXPECT_TRUE(desk_.tray().wait_for_item(kPatience)) << desk_.log(log_name);
    EXPECT_TRUE(desk_.sign_in_restored(log_name)) << desk_.log(log_name);
    return client;
  }
  // Holds the shortcut until the passage is being typed through keys bound for it.
  void dictate_until_keys_are_bound(const std::string& log_name) {
    keys_.down("LFSH");
    keys_.down("AC01");
    ASSERT_TRUE(wait_until(
        [&] { return !receiver_.text().empty() && !keycodes_changed(before_, keymap_dump()).empty(); }, kPatience))
        << desk_.log(log_name);
    ASSERT_LT(receiver_.text().size(), passage().size()) << "the passage was typed before the end";
  }
  void let_go() {
    keys_.up("AC01");
    keys_.up("LFSH");
  }
  // The next run types the whole passage exactly, spare keys and all.
  void expect_the_next_run_types_exactly() {
    auto next = start("next.log");
    receiver_.clear();
    keys_.down("LFSH");
    keys_.down("AC01");
    EXPECT_EQ(receiver_.wait_for(passage()), passage()) << first_difference(receiver_.text(), passage()) << "\n"
                                                        << desk_.log("next.log");
    let_go();
    EXPECT_EQ(receiver_.wait_for(passage() + " "), passage() + " ");
    next.terminate();
    EXPECT_EQ(keymap_dump(), before_) << "the next run left keys bound";
  }

  ProgramBinary desk_;
  ReceiverWindow receiver_{std::chrono::milliseconds(2)};  // no ping: read as estimated
  PhysicalKeyboard keys_;
  const std::string before_ = keymap_dump();
};

struct EndCase {
  const char* name;
  int signal;  // 0: the tray's Quit
};
class EndedWhileTyping : public KeymapAfterEnd, public testing::WithParamInterface<EndCase> {};

TEST_P(EndedWhileTyping, LeavesTheKeymapAsItFoundIt) {
  auto client = start("client.log");
  if (HasFailure()) return;
  std::optional<FakeStatusWatcher::Item> item;
  if (GetParam().signal == 0) {
    item = desk_.tray().wait_for_item(kPatience);
    ASSERT_TRUE(item);
  }
  dictate_until_keys_are_bound("client.log");
  if (HasFatalFailure()) return;
  std::optional<int> status;
  if (GetParam().signal) {
    ASSERT_EQ(::kill(client.pid(), GetParam().signal), 0);
    status = client.wait_for(kPatience);
  } else {
    // The page rebuilds the menu as it starts (the microphones), and a click on a node of
    // the menu before goes nowhere: clicked from the menu as it is now, and again until the
    // program ends. The program may end before its answer to the click goes out.
    auto clicked = std::chrono::steady_clock::time_point{};
    (void)run_until(
        [&] {
          if ((status = client.wait_for(0ms))) return true;
          if (std::chrono::steady_clock::now() - clicked < 1s) return false;
          clicked = std::chrono::steady_clock::now();
          auto menu = desk_.tray().menu(*item);
          if (const auto* quit = menu ? menu->find("Quit Mirovane") : nullptr) (void)desk_.tray().click(*item, quit->id);
          return false;
        },
        kPatience);
  }
  ASSERT_TRUE(status) << "still running after the end was asked";
  EXPECT_EQ(*status, GetParam().signal ? 128 + GetParam().signal : 0);
  let_go();
  EXPECT_EQ(keymap_dump(), before_) << desk_.log("client.log");
  expect_the_next_run_types_exactly();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndedWhileTyping,
                         testing::Values(EndCase{"SIGTERM", SIGTERM}, EndCase{"SIGINT", SIGINT},
                                         EndCase{"SIGHUP", SIGHUP}, EndCase{"tray_quit", 0}),
                         named_by(&EndCase::name));

// A run killed while it types leaves its keys bound; the next run takes back those that
// still hold what it bound, and leaves the one another program bound since.
TEST_F(KeymapAfterEnd, TheNextRunTakesBackWhatAKilledRunLeftBound) {
  auto client = start("client.log");
  if (HasFailure()) return;
  dictate_until_keys_are_bound("client.log");
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(client.pid(), SIGKILL), 0);
  ASSERT_TRUE(client.wait_for(kPatience));
  let_go();
  auto left = keycodes_changed(before_, keymap_dump());
  ASSERT_GE(left.size(), 2u) << "the killed run left too few keys bound to tell";
  bind_key(left.front(), XK_Greek_alpha);
  const std::string others = keymap_dump();

  auto next = start("next.log");
  const std::string now = keymap_dump();
  EXPECT_EQ(keycodes_changed(before_, now), std::vector<int>{left.front()}) << desk_.log("next.log");
  EXPECT_TRUE(keycodes_changed(others, now) == std::vector<int>(left.begin() + 1, left.end()))
      << "the next run touched the key another program bound";
  next.terminate();
  ASSERT_TRUE(next.wait_for(kPatience));
  bind_key(left.front(), NoSymbol);
  ASSERT_EQ(keymap_dump(), before_);
  expect_the_next_run_types_exactly();
}

}  // namespace
}  // namespace mirovane
