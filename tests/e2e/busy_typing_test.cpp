// Typing that takes seconds, with the real client on a desktop of its own: the shortcut
// held on the X server's keyboard device, a microphone that runs in real time (a private
// PulseAudio server playing speech) and the loopback back end, whose first result of each
// dictation is a long passage that needs the spare keys. While it is typed the next press
// is served at once and the keyboard is never held by the client's own grab, the audio
// goes on streaming (every speech chunk reaches the back end), and nothing received is
// lost: each passage is typed whole, the next one after it.
#include <gtest/gtest.h>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <memory>
#include <thread>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/case_names.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"
#include "support/pulse_microphone.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
using namespace mirovane::test;
using namespace std::chrono_literals;

const std::string& japanese() { return kPassages[0].text; }

// About 20 s of speech without long pauses.
std::filesystem::path speech_file(const std::filesystem::path& dir) {
  auto raw = spoken_raw(dir,
                        "The quick brown fox jumps over the lazy dog while the farmer counts his sheep in the "
                        "meadow. Seven silver swans swim slowly across the quiet lake at dawn, and the baker "
                        "brings warm bread to every house along the narrow street. Children laugh and run "
                        "through the park, chasing bright kites that dance above the tall green trees.",
                        48000, false, 0.2);
  auto path = dir / "speech.raw";
  write_file(path, raw);
  return path;
}

// Whether a third client may grab the keyboard now. The grab is taken and let go in one
// request batch, so keys the client types meanwhile cannot land in it.
bool keyboard_grab_free() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  xcb_connection_t* conn = XGetXCBConnection(dpy);
  auto cookie = xcb_grab_keyboard(conn, 0, DefaultRootWindow(dpy), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                  XCB_GRAB_MODE_ASYNC);
  xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
  xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(conn, cookie, nullptr);
  bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  XCloseDisplay(dpy);
  return free;
}

// The speech chunks of each dictation, from its relay's last line, in order.
std::vector<std::size_t> speech_chunks(const std::string& log) {
  std::vector<std::size_t> out;
  const std::string mark = "VAD thread done: ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    out.push_back(std::stoul(log.substr(at + mark.size())));
  return out;
}

std::size_t audio_frames(const WsConnection& c) {
  std::size_t n = 0;
  for (const auto& f : c.frames) n += f.binary;
  return n;
}

bool ended_with_done(const WsConnection& c) {
  if (c.frames.empty() || c.frames.back().binary) return false;
  auto done = json::parse(c.frames.back().bytes);
  return done && (*done)["type"] == "done";
}

// What the focused window shows, whichever kind it is.
struct Receiver {
  std::function<std::string()> text;
  std::shared_ptr<void> keep;
};

enum class Kind { BareWindow, Gtk };
Receiver start_receiver(Kind kind) {
  if (kind == Kind::BareWindow) {
    // Lists no ping: how far it has read is estimated.
    auto window = std::make_shared<ReceiverWindow>(std::chrono::milliseconds(5));
    window->focus();
    return {[window] { return window->text(); }, window};
  }
  std::shared_ptr<ReceivingApp> app = ReceivingApp::start(AppKind::Gtk, std::chrono::milliseconds(30));
  return {[app] { return app->text(); }, app};
}

class BusyTyping : public testing::Test {
 protected:
  // The client signed in, ready for a press, with the speech playing into the microphone.
  void start_client() {
    desk_.use_microphone(PulseMicrophone::alsa_config());
    desk_.store_settings();
    desk_.store_sign_in("demo@mirovane.test");
    // Each dictation's session opens with the long passage; a done ends it.
    desk_.backend().on_ws("/ws/transcribe",
                          {.greeting = {json::Json{{"type", "transcription"}, {"text", japanese()}}.dump()},
                           .on_frame = [](WsPeer& peer, const WsFrame& frame) {
                             if (!frame.binary) peer.close(1000);
                           }});
    client_ = desk_.start("client.log");
    ASSERT_TRUE(desk_.tray().wait_for_item(kPatience)) << log();
    ASSERT_TRUE(desk_.sign_in_restored("client.log")) << log();
    speaking_ = microphone_.play(speech_file(desk_.work()));
  }
  std::string log() { return desk_.log("client.log"); }
  void press() {
    keys_.down("LFSH");
    keys_.down("AC01");
  }
  void release() {
    keys_.up("AC01");
    keys_.up("LFSH");
  }

  ProgramBinary desk_;
  PulseMicrophone microphone_;
  ChildProcess client_, speaking_;
  PhysicalKeyboard keys_;
};

struct NextPressCase {
  const char* name;
  Kind receiver;
};
class NextPress : public BusyTyping, public testing::WithParamInterface<NextPressCase> {};

// The user lets go while the passage is still being typed and presses again half a
// second later: served at once, and what the first dictation received is typed whole.
TEST_P(NextPress, IsServedAtOnceWhileThePassageIsTyped) {
  Receiver receiver = start_receiver(GetParam().receiver);
  start_client();
  if (HasFatalFailure()) return;
  auto& backend = desk_.backend();

  press();
  ASSERT_TRUE(wait_until([&] { return !receiver.text().empty(); }, kPatience)) << log();
  std::this_thread::sleep_for(1s);  // the user keeps speaking a moment
  release();
  std::this_thread::sleep_for(500ms);
  ASSERT_LT(receiver.text().size(), japanese().size()) << "the passage was typed before the next press";
  const auto pressed = Clock::now();
  press();

  // The grab the press set off is given back at once: keys go to the focused window.
  EXPECT_TRUE(wait_until(keyboard_grab_free, load_scaled(1s))) << "the client held the keyboard";
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 2; }, kPatience)) << log();
  const auto served = backend.ws_connection(1).handshake.at - pressed;
  EXPECT_LT(served, load_scaled(1s)) << "the press waited "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(served).count()
                                     << " ms for the typing";
  std::this_thread::sleep_for(1s);
  release();

  // The first session ended as after any release: all its speech, then its done.
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 2 && ended_with_done(all[1]); }, kPatience))
      << log();
  ASSERT_TRUE(wait_until([&] { return speech_chunks(log()).size() == 2; }, kPatience)) << log();
  auto chunks = speech_chunks(log());
  auto first = backend.ws_connection(0), second = backend.ws_connection(1);
  EXPECT_TRUE(ended_with_done(first)) << "the first session ended before its done\n" << log();
  EXPECT_EQ(audio_frames(first), chunks[0]) << "speech of the first dictation was not sent";
  // The second dictation kept its speech from the first chunk.
  EXPECT_GT(chunks[1], 0u);
  EXPECT_EQ(audio_frames(second), chunks[1]);

  // Both passages whole, each closed by its space, the second after the first.
  const std::string both = japanese() + " " + japanese() + " ";
  EXPECT_TRUE(wait_until([&] { return receiver.text() == both; }, 2 * kPatience))
      << first_difference(receiver.text(), both);
  EXPECT_EQ(log().find("VAD channel backpressure"), std::string::npos);
  EXPECT_EQ(log().find("typing stopped"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Receivers, NextPress,
                         testing::Values(NextPressCase{"bare_window_without_ping", Kind::BareWindow},
                                         NextPressCase{"gtk_busy_30ms", Kind::Gtk}),
                         named_by(&NextPressCase::name));

struct PersonsPressCase {
  const char* name;
  std::chrono::milliseconds shift_first;  // from Shift to the letter
};
class PersonsPress : public BusyTyping, public testing::WithParamInterface<PersonsPressCase> {};

// The user presses the shortcut as a person does, Shift first and the letter a moment
// later, while the passage is still being typed: the press starts its dictation, and none
// of its keys reaches the document.
TEST_P(PersonsPress, StartsItsDictationWhileAPassageIsTyped) {
  ReceiverWindow window(std::chrono::milliseconds(5));  // lists no ping
  window.focus();
  start_client();
  if (HasFatalFailure()) return;
  auto& backend = desk_.backend();

  press();
  ASSERT_TRUE(wait_until([&] { return !window.text().empty(); }, kPatience)) << log();
  release();
  keys_.down("LFSH");
  std::this_thread::sleep_for(GetParam().shift_first);  // a person's pace, not a wait
  ASSERT_LT(window.text().size(), japanese().size()) << "the passage was typed before the press";
  keys_.down("AC01");
  EXPECT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 2; }, kPatience))
      << "the press started no dictation\n" << log();
  release();
  // Every key sent has arrived once none has for a while.
  const std::string typed = window.wait_for(japanese() + " ", std::chrono::seconds(5));
  EXPECT_EQ(typed.find_first_of("aA"), std::string::npos) << "the shortcut's letter reached the document: " << typed;
}

INSTANTIATE_TEST_SUITE_P(Paces, PersonsPress,
                         testing::Values(PersonsPressCase{"letter_30ms_after_shift", std::chrono::milliseconds(30)},
                                         PersonsPressCase{"letter_300ms_after_shift", std::chrono::milliseconds(300)}),
                         named_by(&PersonsPressCase::name));

// A dictation of about 16 s whose first result, the long passage, is typed into a GTK
// view busy 30 ms per key: the stream goes on meanwhile and drops nothing.
TEST_F(BusyTyping, TheStreamGoesOnWhileALongPartialIsTyped) {
  Receiver receiver = start_receiver(Kind::Gtk);
  start_client();
  if (HasFatalFailure()) return;
  auto& backend = desk_.backend();

  press();
  std::this_thread::sleep_for(16s);  // the user speaks
  release();

  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1 && ended_with_done(all[0]); }, kPatience))
      << log();
  ASSERT_TRUE(wait_until([&] { return speech_chunks(log()).size() == 1; }, kPatience)) << log();
  const std::size_t chunks = speech_chunks(log())[0];
  EXPECT_GT(chunks, 100u) << "the microphone heard too little speech to tell";
  EXPECT_EQ(audio_frames(backend.ws_connection(0)), chunks) << "speech was dropped while the passage was typed";
  EXPECT_EQ(log().find("VAD channel backpressure"), std::string::npos);
  // What is typed stays as it was: the whole passage, then the release's space.
  EXPECT_TRUE(wait_until([&] { return receiver.text() == japanese() + " "; }, kPatience))
      << first_difference(receiver.text(), japanese() + " ");
}

}  // namespace
}  // namespace mirovane
