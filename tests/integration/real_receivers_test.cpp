// Long passages typed by the real injector and keyboard into real applications: a GTK 3
// text view, a Qt 5 editor, a textarea in Chromium and in Firefox, and a program reading
// its terminal in xterm, each spending 0, 10 or 30 ms on every key press, under us, de
// with CapsLock on and us,ru with the second group active.
// Every passage needs the spare keys rebound more than once. With the shortcut held on
// the X server's own keyboard device, a partial is typed, then the polish erasing it.
//
// The test command runs one layout and one busy time per passage and receiver, covering
// every layout and time for each; MIROVANE_TYPING_MATRIX=full runs every combination and
// MIROVANE_TYPING_RUNS=N each one N times in a row.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "dictation/text_injector.hpp"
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
using test::kPassages;

struct Desk {
  const char* name;
  std::vector<std::string> setxkbmap;
  bool caps_lock = false;
  bool second_group = false;
};

const Desk kDesks[] = {
    {"us", {"us"}},
    {"de_caps_lock", {"de"}, true},
    {"us_ru_second_group", {"us,ru", "-option", "grp:alt_shift_toggle"}, false, true},
};

const std::chrono::milliseconds kBusy[] = {0ms, 10ms, 30ms};

struct Case {
  AppKind app;
  std::size_t passage, desk, busy;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(test::app_name(c.app)) + "_" + kPassages[c.passage].name + "_" + kDesks[c.desk].name + "_" +
         std::to_string(kBusy[c.busy].count()) + "ms";
}

// Every receiver meets every layout and busy time, and every passage every receiver and
// layout; the full matrix on request.
std::vector<Case> cases() {
  std::vector<Case> out;
  const AppKind apps[] = {AppKind::Gtk, AppKind::Qt, AppKind::Chromium, AppKind::Firefox, AppKind::Xterm};
  const char* matrix = std::getenv("MIROVANE_TYPING_MATRIX");
  for (std::size_t a = 0; a < std::size(apps); ++a)
    for (std::size_t p = 0; p < 4; ++p)
      if (matrix && std::string(matrix) == "full") {
        for (std::size_t d = 0; d < 3; ++d)
          for (std::size_t b = 0; b < 3; ++b) out.push_back({apps[a], p, d, b});
      } else {
        out.push_back({apps[a], p, (a + p) % 3, (2 * a + p) % 3});
      }
  return out;
}

int runs() {
  const char* n = std::getenv("MIROVANE_TYPING_RUNS");
  return n ? std::max(1, std::atoi(n)) : 1;
}

struct RealReceivers : testing::TestWithParam<Case> {
  void SetUp() override { log::init_from_env(); }  // MIROVANE_LOG=debug tells each rebinding
  test::Xvfb xvfb;
};

TEST_P(RealReceivers, LongPassagesArriveExactly) {
  const Case& c = GetParam();
  const Desk& desk = kDesks[c.desk];
  const std::string& passage = kPassages[c.passage].text;
  test::set_layout(xvfb.display(), desk.setxkbmap);
  test::PhysicalKeyboard person;
  if (desk.caps_lock) person.tap("CAPS");
  if (desk.second_group) {
    person.down("LALT");
    person.tap("LFSH");
    person.up("LALT");
  }
  auto app = test::ReceivingApp::start(c.app, kBusy[c.busy]);
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  // A receiver whose process something outside ended (the out-of-memory killer of a
  // crowded machine) is started again and the run repeated, a few times at most.
  int losses = 0;
  for (int run = 0; run < runs(); ++run) {
    std::string got;
    try {
      app->clear();
      const auto took = typing.dictate(person, passage);
      ASSERT_TRUE(took) << "run " << run;
      std::cout << "run " << run << ": typed in " << took->count() << " ms\n";
      // A busy receiver is seconds behind; it changes its text at least every 30 ms until done.
      got = app->wait_for(passage + " ", 10s);
    } catch (const test::ReceiverLost& lost) {
      ASSERT_LT(++losses, 3) << "run " << run << ": " << lost.what();
      std::cout << "run " << run << ": " << lost.what() << "; again in a new window\n";
      app.reset();
      app = test::ReceivingApp::start(c.app, kBusy[c.busy]);
      --run;
      continue;
    }
    EXPECT_TRUE(got == passage + " ") << "run " << run << ": " << test::first_difference(got, passage + " ");
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, RealReceivers, testing::ValuesIn(cases()), case_name);

// What the keyboard relies on, seen in each application: a ping answered after our keys
// says it has read them with the keymap they were sent under. A spare key is bound to α,
// typed while the receiver is busy, rebound to β at once when a ping is answered, then
// typed once more. (Chromium takes a new binding in only some milliseconds after it
// answers the ping that follows it, so each binding here is given a generous time; the
// keyboard's own margin is what the passages above try.)
struct PingOrder : testing::TestWithParam<AppKind> {
  test::Xvfb xvfb;
};

class Pinger {
 public:
  Pinger() : dpy_(XOpenDisplay(nullptr)) {
    protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask | StructureNotifyMask);
  }
  ~Pinger() { XCloseDisplay(dpy_); }
  Display* display() const { return dpy_; }
  bool lists_ping(unsigned long window) {
    Atom* atoms = nullptr;
    int n = 0;
    bool found = false;
    if (XGetWMProtocols(dpy_, window, &atoms, &n)) {
      found = std::find(atoms, atoms + n, ping_) != atoms + n;
      XFree(atoms);
    }
    return found;
  }
  // Pings after everything sent so far and waits for the answer.
  bool ping(unsigned long window) {
    XSync(dpy_, False);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = protocols_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping_);
    e.xclient.data.l[1] = ++stamp_;
    e.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(dpy_, window, False, NoEventMask, &e);
    XSync(dpy_, False);
    return test::wait_until(
        [&] {
          while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == protocols_ && ev.xclient.data.l[1] == stamp_)
              return true;
          }
          return false;
        },
        test::kPatience);
  }

 private:
  Display* dpy_;
  Atom protocols_, ping_;
  long stamp_ = 1000;
};

TEST_P(PingOrder, AnAnswerMeansEveryKeyBeforeItWasRead) {
  auto app = test::ReceivingApp::start(GetParam(), 10ms);
  Pinger pinger;
  Display* dpy = pinger.display();
  ASSERT_TRUE(pinger.lists_ping(app->window()));
  XkbDescPtr map = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
  KeyCode spare = 0;
  for (int k = map->max_key_code - 1; k >= map->min_key_code && !spare; --k)
    if (XkbKeyNumSyms(map, k) == 0) spare = static_cast<KeyCode>(k);
  XkbFreeKeyboard(map, 0, True);
  ASSERT_NE(spare, 0);
  auto bind = [&](KeySym ks) {
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, spare, 2, syms, 1);
  };
  auto tap = [&](int times) {
    for (int i = 0; i < times; ++i) {
      XTestFakeKeyEvent(dpy, spare, True, CurrentTime);
      XTestFakeKeyEvent(dpy, spare, False, CurrentTime);
    }
  };
  auto taken_in = [&] {
    ASSERT_TRUE(pinger.ping(app->window()));
    std::this_thread::sleep_for(500ms);
  };
  constexpr int kKeys = 60;  // 600 ms of work behind
  bind(0x10003b1);           // α
  taken_in();
  tap(kKeys);
  ASSERT_TRUE(pinger.ping(app->window()));
  bind(0x10003b2);  // β
  taken_in();
  tap(1);
  XSync(dpy, False);
  std::string want;
  for (int i = 0; i < kKeys; ++i) want += "α";
  want += "β";
  auto got = app->wait_for(want, 5s);
  EXPECT_TRUE(got == want) << test::first_difference(got, want);
  bind(NoSymbol);
  XSync(dpy, False);
}

INSTANTIATE_TEST_SUITE_P(Apps, PingOrder, testing::Values(AppKind::Gtk, AppKind::Qt, AppKind::Chromium),
                         [](const auto& info) { return std::string(test::app_name(info.param)); });

}  // namespace
}  // namespace mirovane::dictation
