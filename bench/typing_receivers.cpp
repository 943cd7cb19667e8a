// Long passages typed into real applications (a GTK 3 text view, a Qt 5 editor, a
// Chromium textarea; none of them busy), under a private Xvfb, through the real injector
// and keyboard: the time from the first key to the receiver showing the whole passage,
// against the same number of characters that the layout has (typed without any spare
// key), how many times the spare keys were rebound, and how many runs arrived exactly. A
// receiver that keeps up should take at most twice the plain text's time. With --fcitx5
// each receiver is measured again with fcitx5 in its path (its keyboard engine, on the
// private display and bus): a passage through it should take at most 1.5 times the time
// without it, a spare-key passage no longer. With --typist each receiver also gets the
// plain text from a bare XTest typist (the same bursts and gaps, no reads confirmed, no
// keymap looked at again): what the receiver, with or without the framework, takes for
// those keys when nothing of ours waits; once more with each letter a capital typed under
// Shift, as many key events a character as a character on a spare key's second level.
//
//   bench_typing_receivers [--runs N] [--apps gtk,gtk4,qt,chromium,firefox,xterm] [--fcitx5] [--typist]
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include "dictation/text_injector.hpp"
#include "platform/log.hpp"
#include "platform/x11/keyboard.hpp"
#include "support/environment.hpp"
#include "support/fcitx_rig.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace {
using namespace mirovane;
using Clock = std::chrono::steady_clock;

std::size_t scalars(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

struct Run {
  double ms = 0;
  std::size_t rebindings = 0;
  bool exact = false;
};

// Waits until the receiver shows all of `text`, or shows something else that has not
// changed for a while: the time from `started` to its last change, and whether it is all.
Run shown_after(test::ReceivingApp& app, const std::string& text, Clock::time_point started) {
  std::string shown = app.text();
  auto changed = Clock::now();
  while (shown != text && Clock::now() - changed < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::string now = app.text(); now != shown) shown = std::move(now), changed = Clock::now();
  }
  return Run{std::chrono::duration<double, std::milli>(changed - started).count(), 0, shown == text};
}

// Types `text` as one result, then waits (timed) until the receiver shows all of it, or
// shows something else that has not changed for a while (timed to its last change).
Run type_into(test::ReceivingApp& app, const std::string& text) {
  app.clear();
  auto kb = platform::X11Keyboard::open();
  if (!kb) throw std::runtime_error(kb.error().message);
  std::optional<dictation::TextInjector> typing(std::in_place, std::move(*kb));
  log::Capture lines;
  const auto started = Clock::now();
  if (auto r = typing->type_text_paced(text); !r) throw std::runtime_error(r.error().message);
  Run run = shown_after(app, text, started);
  for (const auto& line : lines.lines()) run.rebindings += line.find("[inject] bound ") != std::string::npos;
  typing.reset();  // its spare keys unbound, untimed
  if (run.rebindings > 0) --run.rebindings;  // the first binding is no rebinding
  return run;
}

// Types `text` (characters of the layout, no Shift needed) as a bare typist does, in the
// injector's bursts and gaps, and times it as type_into does. `shifted`: each letter is
// typed as its capital, Shift pressed and let go around it as the injector does for a
// character on a key's second level (4 key events a character instead of 2).
Run typist_into(test::ReceivingApp& app, const std::string& text, bool shifted = false) {
  app.clear();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) throw std::runtime_error("no display");
  const dictation::TypingPace pace;
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  std::string shown = text;
  if (shifted) std::transform(shown.begin(), shown.end(), shown.begin(), [](char c) { return std::toupper(c); });
  const auto started = Clock::now();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % pace.burst == 0) {
      XFlush(dpy);
      std::this_thread::sleep_for(pace.gap);
    }
    const char name[2] = {text[i], 0};
    const KeyCode code = XKeysymToKeycode(dpy, text[i] == ' ' ? XStringToKeysym("space") : XStringToKeysym(name));
    const bool shift_it = shifted && text[i] != ' ';
    if (shift_it) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shift_it) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return shown_after(app, shown, started);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool fcitx5 = false, typist = false;
  std::vector<test::AppKind> apps{test::AppKind::Gtk, test::AppKind::Qt, test::AppKind::Chromium};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--fcitx5")) fcitx5 = true;
    else if (!std::strcmp(argv[i], "--typist")) typist = true;
    else if (!std::strcmp(argv[i], "--apps") && i + 1 < argc) {
      std::string list = "," + std::string(argv[++i]) + ",";
      apps.clear();
      for (auto kind : {test::AppKind::Gtk, test::AppKind::Gtk4, test::AppKind::Qt, test::AppKind::Chromium,
                        test::AppKind::Firefox, test::AppKind::Xterm})
        if (list.find("," + std::string(test::app_name(kind)) + ",") != std::string::npos) apps.push_back(kind);
    }
  }
  log::set_filter("off,mirovane_client_lib::injector=debug");
  test::PrivateHome home;
  test::Xvfb xvfb;
  std::optional<test::DbusSession> bus;
  if (fcitx5) bus.emplace();
  test::set_layout(xvfb.display(), "us");
  std::printf("%-9s %-7s %-9s %6s %10s %10s %10s %8s %8s %6s\n", "receiver", "through", "passage", "chars",
              "median ms", "worst ms", "plain ms", "ratio", "rebinds", "exact");
  std::fflush(stdout);
  for (int framed = 0; framed <= (fcitx5 ? 1 : 0); ++framed)
  for (auto kind : apps) {
    std::optional<test::Fcitx5> framework;
    if (framed) framework.emplace();
    auto app = test::ReceivingApp::start(kind, std::chrono::milliseconds(0));
    for (const auto& passage : test::kPassages) {
      std::vector<double> typed, baseline;
      std::size_t rebinds = 0;
      int exact = 0;
      const std::string same_count = test::plain_text(scalars(passage.text));
      for (int r = 0; r < runs; ++r) {
        auto run = type_into(*app, passage.text);
        typed.push_back(run.ms);
        rebinds = std::max(rebinds, run.rebindings);
        exact += run.exact;
        baseline.push_back(type_into(*app, same_count).ms);
      }
      std::printf("%-9s %-7s %-9s %6zu %10.0f %10.0f %10.0f %8.2f %8zu %3d/%d\n", test::app_name(kind),
                  framed ? "fcitx5" : "-", passage.name,
                  scalars(passage.text), median(typed), *std::max_element(typed.begin(), typed.end()),
                  median(baseline), median(typed) / median(baseline), rebinds, exact, runs);
      std::fflush(stdout);
    }
    if (typist) {
      const std::string text = test::plain_text(scalars(test::kPassages[0].text));
      for (bool shifted : {false, true}) {
        std::vector<double> typed;
        int exact = 0;
        for (int r = 0; r < runs; ++r) {
          auto run = typist_into(*app, text, shifted);
          typed.push_back(run.ms);
          exact += run.exact;
        }
        std::printf("%-9s %-7s %-9s %6zu %10.0f %10.0f %10s %8s %8s %3d/%d\n", test::app_name(kind),
                    framed ? "fcitx5" : "-", shifted ? "typist+sh" : "typist", text.size(), median(typed),
                    *std::max_element(typed.begin(), typed.end()), "", "", "", exact, runs);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
