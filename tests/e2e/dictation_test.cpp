// The whole road of one dictation with the real client binary: a private X server and
// D-Bus session, a stored sign-in against the loopback back end, a microphone reading
// speech made by espeak-ng. Hold the shortcut, speak, release: the back end receives paced
// audio and the done message, and the focused window holds the polished text.
#include <gtest/gtest.h>

#include <thread>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/alsa_test_config.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/program_rig.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
using namespace mirovane::test;
using namespace std::chrono_literals;

std::string tray_status(test::FakeStatusWatcher& watcher, const test::FakeStatusWatcher::Item& item) {
  auto menu = watcher.menu(item);
  if (!menu || menu->children.empty()) return {};
  return menu->children.front().label;
}

TEST(Dictation, HoldSpeakReleaseTypesThePolishedText) {
  test::ProgramBinary desk;
  auto& watcher = desk.tray();
  auto& backend = desk.backend();

  // The microphone: a short spoken sentence, then silence.
  auto speech = test::spoken_raw(desk.work(), "hello world, this is a dictation test", 48000, true, 1.0);
  test::write_file(desk.work() / "speech.raw", speech);
  desk.use_microphone(test::AlsaTestConfig::file_device("Mic", desk.work() / "speech.raw", "") +
                      "pcm.!default \"Mic\"\n");

  // The back end answers while the shortcut is held, after a few frames of speech.
  backend.on_ws("/ws/transcribe",
                {.on_frame = [sent = std::make_shared<bool>(false)](WsPeer& peer, const WsFrame& frame) {
                   if (frame.binary && !*sent) {
                     *sent = true;
                     peer.send_text(R"({"type":"transcription","text":"hello world","language":"en","language_probability":0.98})");
                     peer.send_text(R"({"type":"polish","text":"Hello, world."})");
                   }
                   if (!frame.binary) peer.close(1000);  // the done message: the session is over
                 }});

  // A stored sign-in whose token is far from expiry, and the server address.
  desk.store_settings();
  std::string token = desk.store_sign_in("demo@mirovane.test");

  test::ReceiverWindow receiver;
  receiver.focus();

  auto client = desk.start("client.log");
  auto log = [&] { return desk.log("client.log"); };

  // Ready: the tray is up (set-up has registered the shortcut) and the page restored the sign-in.
  auto item = watcher.wait_for_item(60s);
  ASSERT_TRUE(item) << log();
  ASSERT_TRUE(desk.sign_in_restored("client.log")) << log();
  EXPECT_EQ(tray_status(watcher, *item), "Not connected");

  test::PhysicalKeyboard keyboard;
  keyboard.down("LFSH");
  keyboard.down("AC01");
  ASSERT_TRUE(backend.wait_for_ws([](const std::vector<test::WsConnection>& c) { return !c.empty() && c[0].frames.size() >= 6; },
                                  kPatience))
      << log();
  EXPECT_TRUE(test::run_until([&] { return tray_status(watcher, *item) == "Recording..."; }, kPatience));
  // The polished text replaces the transcription while the shortcut is still held.
  EXPECT_EQ(receiver.wait_for("Hello, world."), "Hello, world.");
  keyboard.up("AC01");
  keyboard.up("LFSH");

  EXPECT_EQ(receiver.wait_for("Hello, world. "), "Hello, world. ");
  EXPECT_TRUE(test::run_until([&] { return tray_status(watcher, *item) == "Connected"; }, kPatience));

  // The back end got the bearer token, paced 16-bit frames and the done message last.
  ASSERT_TRUE(backend.wait_for_ws(
      [](const std::vector<test::WsConnection>& c) { return !c.empty() && !c[0].frames.empty() && !c[0].frames.back().binary; },
      kPatience));
  auto conn = backend.ws_connection(0);
  EXPECT_EQ(conn.handshake.header("Authorization"), "Bearer " + token);
  std::vector<WsFrame> audio;
  for (auto& f : conn.frames)
    if (f.binary) audio.push_back(f);
  ASSERT_GE(audio.size(), 6u);
  for (auto& f : audio) EXPECT_EQ(f.bytes.size(), 3072u);
  EXPECT_GE(audio[5].at - audio[0].at, 5 * 90ms);  // never faster than real time
  auto done = json::parse(conn.frames.back().bytes);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["type"], "done");
  EXPECT_EQ((*done)["backend"], "groq");
  EXPECT_EQ((*done)["polish"], true);

  EXPECT_EQ(log().find(token), std::string::npos) << "the token must never be logged";
}

}  // namespace
}  // namespace mirovane
