// The whole road of one dictation with the real client binary: a private X server and
// D-Bus session, a stored sign-in against the loopback back end, a microphone reading
// speech made by espeak-ng. Hold the shortcut, speak, release: the back end receives paced
// audio and the done message, and the focused window holds the polished text.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "support/alsa_test_config.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
namespace fs = std::filesystem;
using namespace mirovane::test;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string tray_status(test::FakeStatusWatcher& watcher, const test::FakeStatusWatcher::Item& item) {
  auto menu = watcher.menu(item);
  if (!menu || menu->children.empty()) return {};
  return menu->children.front().label;
}

TEST(Dictation, HoldSpeakReleaseTypesThePolishedText) {
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  test::FakeStatusWatcher watcher;
  test::TempDir work;

  // The microphone: a short spoken sentence, then silence.
  auto speech = test::spoken_raw(work.path(), "hello world, this is a dictation test", 48000, true, 1.0);
  test::write_file(work.path() / "speech.raw", speech);
  test::AlsaTestConfig alsa(test::AlsaTestConfig::file_device("Mic", work.path() / "speech.raw", "") +
                            "pcm.!default \"Mic\"\n");

  // The back end answers while the shortcut is held, after a few frames of speech.
  FakeBackend backend;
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
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "settings.json") << json::dump(json::Json{{"server_url", backend.address()}});
  std::string token = test::make_jwt({{"exp", 4102444800}});
  std::ofstream(home.app_data() / "auth.json")
      << json::dump(json::Json{{"access_token", token}, {"refresh_token", "r1"}, {"email", "demo@mirovane.test"}});
  fs::permissions(home.app_data() / "auth.json", fs::perms::owner_read | fs::perms::owner_write);

  test::ReceiverWindow receiver;
  receiver.focus();

  auto log_file = work.path() / "client.log";
  auto client = test::ChildProcess::spawn({MIROVANE_BINARY_DIR "/mirovane"},
                                          {{"MIROVANE_LOG", "info"}, {"NO_AT_BRIDGE", "1"}}, "", log_file.string());

  // Ready: the tray is up (set-up has registered the shortcut) and the page restored the sign-in.
  auto item = watcher.wait_for_item(60s);
  ASSERT_TRUE(item) << read_text(log_file);
  ASSERT_TRUE(test::wait_until([&] { return read_text(log_file).find("Restored the stored sign-in") != std::string::npos; },
                               60s))
      << read_text(log_file);
  EXPECT_EQ(tray_status(watcher, *item), "Not connected");

  test::PhysicalKeyboard keyboard;
  keyboard.down("LFSH");
  keyboard.down("AC01");
  ASSERT_TRUE(backend.wait_for_ws([](const std::vector<test::WsConnection>& c) { return !c.empty() && c[0].frames.size() >= 6; },
                                  20s))
      << read_text(log_file);
  EXPECT_TRUE(test::run_until([&] { return tray_status(watcher, *item) == "Recording..."; }, 5s));
  // The polished text replaces the transcription while the shortcut is still held.
  EXPECT_TRUE(test::wait_until([&] { return receiver.text() == "Hello, world."; }, 10s)) << receiver.text();
  keyboard.up("AC01");
  keyboard.up("LFSH");

  EXPECT_EQ(receiver.settled(), "Hello, world. ");
  EXPECT_TRUE(test::run_until([&] { return tray_status(watcher, *item) == "Connected"; }, 5s));

  // The back end got the bearer token, paced 16-bit frames and the done message last.
  ASSERT_TRUE(backend.wait_for_ws(
      [](const std::vector<test::WsConnection>& c) { return !c.empty() && !c[0].frames.empty() && !c[0].frames.back().binary; },
      40s));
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

  auto log = read_text(log_file);
  EXPECT_EQ(log.find(token), std::string::npos) << "the token must never be logged";
}

}  // namespace
}  // namespace mirovane
