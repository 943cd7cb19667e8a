// The two moments of a dictation a user feels, with the real X11 layer under a private
// Xvfb and a private ALSA configuration:
//   1. a server text message to the first synthesised key event at the focused window
//      (read, event, injection listener, keyboard, X server): goal < 2 ms;
//   2. the release of the shortcut to the stop tone's first samples handed to the sound
//      device, with a running capture to stop and a passage to close (its trailing space
//      is typed on the typing thread): goal < 30 ms.
//   bench_latency [--runs N]
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/session.hpp"
#include "app/setup.hpp"
#include "app/shortcut_commands.hpp"
#include "dictation/server_messages.hpp"
#include "dictation/streaming_task.hpp"
#include "dictation/typing_queue.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "platform/x11/keyboard.hpp"
#include "support/alsa_test_config.hpp"
#include "support/environment.hpp"
#include "support/private_desktop.hpp"
#include "support/tone_writes.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirovane;
using namespace std::chrono_literals;
using bench::median;
using bench::worst;
using bench::first_tone_after;
using bench::monotonic_ms;

// A focused window on its own connection that stamps every key press as it arrives.
class KeyStamps {
 public:
  KeyStamps() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("no display");
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (XPending(dpy_)) {
          XEvent e;
          XNextEvent(dpy_, &e);
          if (e.type != KeyPress) continue;
          std::scoped_lock l(m_);
          stamps_.push_back(monotonic_ms());
        }
        std::this_thread::sleep_for(50us);
      }
    });
  }
  ~KeyStamps() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  // The first press stamped at or after `since`, waiting up to a second for it.
  std::optional<double> first_after(double since) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::scoped_lock l(m_);
        for (double t : stamps_)
          if (t >= since) return t;
      }
      std::this_thread::sleep_for(500us);
    }
    return std::nullopt;
  }

 private:
  Display* dpy_;
  Window win_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<double> stamps_;
};

void report(const char* what, const std::vector<double>& v, double goal) {
  const double m = median(v);
  std::printf("  %-58s median %7.3f ms  worst %7.3f ms  (goal < %.0f ms)%s\n", what, m, worst(v), goal,
              m < goal ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runs_option(argc, argv, 30);
  test::PrivateHome home;
  bench::PrivateDesktop desktop;
  desktop.init_gtk();
  test::TempDir work;
  // The microphone gives silence; what is played is discarded.
  test::write_file(work.path() / "silence.raw", std::vector<std::uint8_t>(48000 * 4, 0));
  test::AlsaTestConfig alsa(test::AlsaTestConfig::file_device("Dev", work.path() / "silence.raw", "") +
                            "pcm.!default \"Dev\"\n");
  KeyStamps keys;
  std::printf("bench_latency: %d runs under Xvfb %s; load average %s, %u cores\n", runs, desktop.display().c_str(),
              bench::load_average().c_str(), std::thread::hardware_concurrency());

  // 1. Server text to the first key event, as the streaming task meets it: the message is
  //    read into its event, whose native listener hands it to the typing queue.
  {
    platform::EventBus events;
    dictation::InjectorSlot slot;
    auto open = [] { return platform::X11Keyboard::open().map([](auto kb) {
                       return std::unique_ptr<platform::KeyboardSimulator>(std::move(kb));
                     }); };
    platform::Runtime runtime(1);
    dictation::TypingQueue typing(slot, open, dictation::discard_on_pool(runtime));
    events.listen("transcription-complete", [&](const std::string& payload) { typing.type_transcription(payload); });
    const std::string msg = R"({"type":"transcription","text":"hello world","language":"en","language_probability":0.98})";
    std::vector<double> first_of_dictation, later;
    for (int i = 0; i < runs; ++i) {
      for (auto* into : {&first_of_dictation, &later}) {
        const double t0 = monotonic_ms();
        auto ev = dictation::event_for_server_text(msg);
        if (ev) events.emit_text(ev->name, ev->payload);
        auto key = keys.first_after(t0);
        if (!key) {
          std::fprintf(stderr, "bench_latency: no key event arrived\n");
          return 1;
        }
        into->push_back(*key - t0);
      }
      typing.close_passage();  // the release: the next result opens a new passage
      while (!typing.idle()) std::this_thread::sleep_for(1ms);
    }
    std::printf("server text message to the first key event\n");
    report("first result of a dictation (opens the keyboard)", first_of_dictation, 2);
    report("later result of the same dictation", later, 2);
  }

  // 2. Release to the stop tone, in the real application with a running capture and a
  //    passage that needs its trailing space.
  {
    app::App app(context::build_context());
    if (auto r = app::app_setup(app); !r) {
      std::fprintf(stderr, "bench_latency: set-up failed: %s\n", r.error().message.c_str());
      return 1;
    }
    app::AppState& state = app.state();
    std::vector<double> to_tone, release_call;
    for (int i = 0; i < runs; ++i) {
      auto [tx, rx] = channel<dictation::AudioChunk>(32);
      dictation::AudioCapture capture;
      if (auto s = capture.start_capture(tx, std::nullopt); !s) {
        std::fprintf(stderr, "bench_latency: capture: %s\n", s.error().message.c_str());
        return 1;
      }
      *state.capture.lock() = std::move(capture);
      *state.audio_sender.lock() = std::move(tx);
      auto result = dictation::event_for_server_text(R"({"type":"transcription","text":"hello","language":"en","language_probability":0.9})");
      app.typing().type_transcription(result->payload);
      while (!app.typing().idle()) std::this_thread::sleep_for(1ms);
      state.session_busy = true;
      std::this_thread::sleep_for(100ms);  // a moment of holding

      const double t0 = monotonic_ms();
      app::handle_hotkey_released(app);
      const double returned = monotonic_ms();
      auto tone = first_tone_after(t0);
      if (!tone) {
        std::fprintf(stderr, "bench_latency: no stop tone reached the output\n");
        return 1;
      }
      to_tone.push_back(*tone - t0);
      release_call.push_back(returned - t0);
      std::this_thread::sleep_for(250ms);  // the tone plays out
    }
    std::printf("release of the shortcut to the stop tone\n");
    report("release to the stop tone's first samples at the device", to_tone, 30);
    report("release call itself (capture stop, the space asked for)", release_call, 30);
  }
  return 0;
}
