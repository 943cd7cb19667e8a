// Typing that takes seconds, met by the user's next press and by the audio stream: the
// program in this process (its shortcut listener, session and streaming) under a private
// Xvfb, the shortcut held on the server's own keyboard device, a private PulseAudio
// playing speech into the microphone in real time, and the loopback back end, whose first
// result of a dictation is a long Japanese passage that needs the spare keys.
//   1. press to start tone during a release's wait: the user lets go while the passage is
//      typed into a window that answers no ping, and presses again 0.5 s later; from that
//      press to the start tone's first samples handed to the sound device;
//   2. frames per speech chunk during slow typing: a 10 s dictation whose passage is typed
//      into the GTK receiver busy 30 ms per key; the audio frames the back end received
//      against the speech chunks the voice gate passed (1.0: nothing dropped).
//   bench_busy_typing [--runs N]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "fake_backend/fake_backend.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "support/alsa_test_config.hpp"
#include "support/environment.hpp"
#include "support/private_desktop.hpp"
#include "support/tone_writes.hpp"
#include "support/pulse_microphone.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace {
using namespace mirovane;
using namespace std::chrono_literals;
using bench::median;
using bench::worst;
using bench::first_tone_after;
using bench::monotonic_ms;

std::size_t audio_frames(const test::WsConnection& c) {
  std::size_t n = 0;
  for (const auto& f : c.frames) n += f.binary;
  return n;
}

bool ended_with_done(const test::WsConnection& c) { return !c.frames.empty() && !c.frames.back().binary; }
bool over(const test::WsConnection& c) { return c.ended || ended_with_done(c); }

// The speech chunks of the latest dictations, from their relays' last lines.
std::vector<std::size_t> speech_chunks(const log::Capture& cap) {
  std::vector<std::size_t> out;
  const std::string mark = "VAD thread done: ";
  for (const auto& line : cap.lines())
    if (auto at = line.find(mark); at != std::string::npos) out.push_back(std::stoul(line.substr(at + mark.size())));
  return out;
}

// Waits until `text` has not changed for a while (the typing is over, whatever it typed).
void settled(const std::function<std::string()>& text) {
  std::string last = text();
  auto since = std::chrono::steady_clock::now();
  test::wait_until(
      [&] {
        if (auto now = text(); now != last) last = now, since = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - since > 3s;
      },
      120s);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_option(argc, argv, 20);
  test::PrivateHome home;
  bench::PrivateDesktop desktop;
  desktop.init_gtk();
  test::TempDir work;
  test::PulseMicrophone microphone;
  test::AlsaTestConfig alsa(test::PulseMicrophone::alsa_config());
  auto speech = test::spoken_raw(work.path(),
                                 "The quick brown fox jumps over the lazy dog while the farmer counts his sheep in "
                                 "the meadow. Seven silver swans swim slowly across the quiet lake at dawn, and the "
                                 "baker brings warm bread to every house along the narrow street.",
                                 48000, false, 0.2);
  test::write_file(work.path() / "speech.raw", speech);
  const std::string& passage = test::kPassages[0].text;

  // The passage answers the first frame of a dictation the bench has armed.
  test::FakeBackend backend;
  auto armed = std::make_shared<std::atomic<bool>>(false);
  const std::string result = json::Json{{"type", "transcription"}, {"text", passage}}.dump();
  backend.on_ws("/ws/transcribe", {.on_frame = [armed, result](test::WsPeer& peer, const test::WsFrame& frame) {
                                     if (frame.binary && armed->exchange(false)) peer.send_text(result);
                                     if (!frame.binary) peer.close(1000);
                                   }});

  std::printf("bench_busy_typing: %d runs under Xvfb %s; load average %s, %u cores\n", runs, desktop.display().c_str(),
              bench::load_average().c_str(), std::thread::hardware_concurrency());

  log::set_filter("info");
  log::Capture cap;
  app::App app(context::build_context());
  *app.state().server_url.lock() = backend.address();
  if (auto r = app::app_setup(app); !r) {
    std::fprintf(stderr, "bench_busy_typing: set-up failed: %s\n", r.error().message.c_str());
    return 1;
  }
  *(*app.state().auth_state.lock())->access_token.lock() = auth::AccessToken(test::make_jwt({{"exp", 4102444800}}));
  // Shift+A, the default shortcut, is registered by set-up.
  test::PhysicalKeyboard person;
  auto press = [&] {
    person.down("LFSH");
    person.down("AC01");
  };
  auto release = [&] {
    person.up("AC01");
    person.up("LFSH");
  };
  std::size_t sessions = 0;
  // The next dictation's session is over (its done went out, or it was cut off) and its
  // relay has ended.
  auto session_over = [&] {
    ++sessions;
    bool ended = backend.wait_for_ws([&](const auto& all) { return all.size() >= sessions && over(all[sessions - 1]); },
                                     120s);
    return ended && test::wait_until([&] { return speech_chunks(cap).size() == sessions; }, 60s);
  };

  // 1. Press to start tone while the previous passage is still being typed.
  std::vector<double> to_tone;
  int typed_before_press = 0, cut_before_done = 0;
  {
    test::ReceiverWindow window(std::chrono::milliseconds(5));  // lists no ping
    for (int i = 0; i < runs; ++i) {
      window.focus();
      window.clear();
      auto speaking = microphone.play(work.path() / "speech.raw");
      armed->store(true);
      press();
      if (!test::wait_until([&] { return !window.text().empty(); }, 60s)) {
        std::fprintf(stderr, "bench_busy_typing: the passage was never typed\n");
        return 1;
      }
      std::this_thread::sleep_for(1s);
      release();
      std::this_thread::sleep_for(500ms);
      if (window.text().size() >= passage.size()) ++typed_before_press;  // not the case measured
      const double t0 = monotonic_ms();
      press();
      auto tone = first_tone_after(t0, 120s);
      if (!tone) {
        std::fprintf(stderr, "bench_busy_typing: no start tone after the press\n");
        return 1;
      }
      to_tone.push_back(*tone - t0);
      std::this_thread::sleep_for(500ms);
      release();
      if (!session_over() || !session_over()) {
        std::fprintf(stderr, "bench_busy_typing: a session did not end\n");
        return 1;
      }
      cut_before_done += !ended_with_done(backend.ws_connection(sessions - 2));
      settled([&] { return window.text(); });
    }
  }
  std::printf("press 0.5 s after a release, the passage still being typed, to the start tone\n");
  std::printf("  %-58s median %9.1f ms  worst %9.1f ms  (goal < 50 ms)\n", "press to the start tone's first samples",
              median(to_tone), worst(to_tone));
  std::printf("  first sessions cut off before their done: %d of %d\n", cut_before_done, runs);
  if (typed_before_press) std::printf("  (%d runs had the passage typed before the press)\n", typed_before_press);

  // 2. Frames per speech chunk while a long partial is typed into a slow window.
  std::vector<double> ratio;
  {
    auto gtk = test::ReceivingApp::start(test::AppKind::Gtk, std::chrono::milliseconds(30));
    for (int i = 0; i < runs; ++i) {
      gtk->focus();
      gtk->clear();
      auto speaking = microphone.play(work.path() / "speech.raw");
      armed->store(true);
      press();
      std::this_thread::sleep_for(10s);
      release();
      if (!session_over()) {
        std::fprintf(stderr, "bench_busy_typing: a session did not end\n");
        return 1;
      }
      const std::size_t chunks = speech_chunks(cap).back();
      ratio.push_back(chunks ? static_cast<double>(audio_frames(backend.ws_connection(sessions - 1))) / chunks : 0);
      settled([&] { return gtk->text(); });  // before the next run's press stops it
    }
  }
  const double lowest = ratio.empty() ? 0 : *std::min_element(ratio.begin(), ratio.end());  // the worst share
  std::printf("10 s dictation, its passage typed into a GTK view busy 30 ms per key\n");
  std::printf("  %-58s median %9.3f     worst %9.3f     (goal 1.000)\n", "audio frames sent per speech chunk",
              median(ratio), lowest);
  std::printf("  \"VAD channel backpressure\" lines: %zu\n", cap.count("VAD channel backpressure"));
  return 0;
}
