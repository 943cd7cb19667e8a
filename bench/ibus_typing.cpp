// Typing with IBus on the desktop against typing without an input-method framework: the
// same receivers (GTK 4, GTK 3, Qt 5, Firefox ESR; Chromium on request), the same passages, through the
// injector and the keyboard the program opens. A plain passage (the layout's own keys) and
// the passages that need spare keys, each timed from its first key to the receiver showing
// all of it, median of N runs; the ratio is the time with IBus over the time without it.
//
//   bench_ibus_typing [--runs N] [--apps gtk4,gtk,qt,firefox,chromium]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/text_injector.hpp"
#include "support/private_desktop.hpp"
#include "platform/ibus/keyboard.hpp"
#include "platform/log.hpp"
#include "platform/x11/keyboard.hpp"
#include "support/environment.hpp"
#include "support/input_methods.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/x11_rig.hpp"

namespace {
using namespace mirovane;
using Clock = std::chrono::steady_clock;

struct Run {
  double ms = 0;
  bool exact = false;
};

// Types `text` as one result through the program's keyboard (IBus's route where the
// receiver takes its text from IBus), then waits until the receiver shows it all, or
// something else that has not changed for 3 s (timed to its last change).
Run type_into(test::ReceivingApp& app, const std::string& text) {
  app.clear();
  auto kb = platform::X11Keyboard::open();
  if (!kb) throw std::runtime_error(kb.error().message);
  std::optional<dictation::TextInjector> typing(std::in_place, platform::IbusKeyboard::route(std::move(*kb)));
  const auto started = Clock::now();
  if (auto r = typing->type_text_paced(text); !r) throw std::runtime_error(r.error().message);
  std::string shown = app.text();
  auto changed = Clock::now();
  while (shown != text && Clock::now() - changed < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::string now = app.text(); now != shown) shown = std::move(now), changed = Clock::now();
  }
  Run run{std::chrono::duration<double, std::milli>(changed - started).count(), shown == text};
  typing->close();
  typing.reset();
  return run;
}

struct Figure {
  double ms = 0;
  int exact = 0;
};

// Every passage, and 400 characters of plain text, into `kind` started with `env`.
std::map<std::string, Figure> measure(test::AppKind kind, const std::map<std::string, std::string>& env, int runs,
                                      const std::function<void()>& ready = {}) {
  auto app = test::ReceivingApp::start(kind, std::chrono::milliseconds(0), env);
  if (ready) ready();
  std::map<std::string, Figure> out;
  std::vector<std::pair<std::string, std::string>> texts{{"plain", test::plain_text(400)}};
  for (const auto& p : test::kPassages) texts.emplace_back(p.name, p.text);
  for (const auto& [name, text] : texts) {
    std::vector<double> times;
    Figure f;
    for (int r = 0; r < runs; ++r) {
      auto run = type_into(*app, text);
      times.push_back(run.ms);
      f.exact += run.exact;
    }
    f.ms = bench::median(times);
    out[name] = f;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<test::AppKind> apps{test::AppKind::Gtk4, test::AppKind::Gtk, test::AppKind::Qt, test::AppKind::Firefox};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--apps") && i + 1 < argc) {
      std::string list = std::string(",") + argv[++i] + ",";
      apps.clear();
      for (auto kind : {test::AppKind::Gtk4, test::AppKind::Gtk, test::AppKind::Qt, test::AppKind::Firefox,
                        test::AppKind::Chromium})
        if (list.find(std::string(",") + test::app_name(kind) + ",") != std::string::npos) apps.push_back(kind);
    }
  }
  log::set_filter("off");
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  test::set_layout(xvfb.display(), "us");
  std::map<test::AppKind, std::map<std::string, Figure>> without;
  for (auto kind : apps) without[kind] = measure(kind, {}, runs);
  // The framework comes after: the keyboard's bus connection is made at its first use.
  test::IbusDaemon ibus;
  ibus.begin_watch();
  std::printf("%-6s %-9s %12s %8s %12s %8s %6s\n", "app", "text", "without ms", "exact", "IBus ms", "exact", "ratio");
  for (auto kind : apps) {
    auto with = measure(kind, test::IbusDaemon::receiver_env(), runs, [&] {
      if (!ibus.wait_for_focused_context()) throw std::runtime_error("the receiver's context never had the focus");
    });
    for (const auto& [name, f] : with) {
      const Figure& w = without[kind][name];
      std::printf("%-6s %-9s %12.0f %5d/%d %12.0f %5d/%d %6.2f\n", test::app_name(kind), name.c_str(), w.ms, w.exact, runs,
                  f.ms, f.exact, runs, f.ms / w.ms);
      std::fflush(stdout);
    }
  }
  return 0;
}
