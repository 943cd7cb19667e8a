// Dictation typed into real applications with IBus running on the desktop, as GNOME and
// most CJK set-ups run it: the daemon on the test's own X server and bus, each receiver
// given the framework's module variables and seen to load its module, the engine the
// keyboard one or one in a conversion mode (Anthy in hiragana, libpinyin in Chinese). A
// partial is typed, then the polish erasing it, with the shortcut held on the X server's
// own keyboard device; the text must arrive exactly as sent, and the user's engine must
// be back, in its mode, with no preedit left open.
//
// The test command runs one engine and window-manager set-up per receiver and passage,
// covering each engine for every receiver; MIROVANE_TYPING_MATRIX=full runs them all.
// GTK 4 drops its input context's focus for a few milliseconds now and then mid-passage
// (under openbox the X focus moves from its top-level window to a child window of its
// own; loaded, also without a window manager), and IBus gives its own context the focus
// meanwhile: a commit or an erase sent then never arrived (20 characters lost, or 20 of
// the partial left, in about 3 of 100 loaded runs). Our typing checks GTK 4's reports of
// its text and makes such a change again; IbusTypingFocus below makes the view drop its
// focus all through a passage.
// Chromium is committed its text, with BackSpace, Return and Tab typed as keys past our
// engine. Typed keys whose characters our engine committed as Chromium handed them over
// were not exact under load: in a stall Chromium's IBus module gave up waiting for the
// framework's answer to keys (after 15 s) and typed them itself, and a stretch came out
// twice or with the spare keys' next characters (IbusTypingStall below makes such a
// stall).
// Firefox under openbox moves the X focus between two windows of its own, one input
// context for both: its cases show that the polish still erases the partial there.
// xterm reaches IBus over its XIM server: it takes the text as committed strings, with
// BackSpaces as keys, so the monitor must see CommitText for it too.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/environment.hpp"
#include "support/injection_rig.hpp"
#include "support/input_methods.hpp"
#include "support/receiving_apps.hpp"
#include "support/typing_passages.hpp"
#include "support/window_manager.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;
using test::AppKind;

struct Engine {
  const char* name;
  const char* ibus_name;
  std::vector<test::ImSetting> settings;
  // Keys the user types after the dictation and what they then add to the text: the
  // engine's mode as it was (Anthy's hiragana). None for pinyin: the shortcut held here,
  // Shift+A, is to pinyin a lone Shift (the A is grabbed), its switch to English.
  std::vector<const char*> keys;
  const char* adds;
};

const Engine kEngines[] = {
    {"keyboard", test::kIbusKeyboardEngine, {}, {"AC01"}, "a"},
    {"anthy_hiragana", test::kIbusAnthy, {test::kAnthyHiragana}, {"AC01", "RTRN"}, "あ"},
    {"pinyin_chinese", test::kIbusPinyin, {}, {}, ""},
};

struct Receiver {
  AppKind kind;
  const char* module;  // none: it reaches IBus over XIM
  // The signal our engine sends it the text with ("member=CommitText"): through IBus, not
  // as keys for the user's engine to convert; none where the text goes as keys.
  const char* signal;
};

const Receiver kReceivers[] = {
    {AppKind::Gtk, test::kIbusGtk3Module, "member=CommitText"},
    {AppKind::Gtk4, test::kIbusGtk4Module, "member=CommitText"},
    {AppKind::Qt, test::kIbusQt5Module, "member=CommitText"},
    {AppKind::Chromium, test::kIbusGtk3Module, "member=CommitText"},
    {AppKind::Firefox, test::kIbusGtk3Module, "member=ForwardKeyEvent"},
    {AppKind::Xterm, nullptr, "member=CommitText"},
};

const std::size_t kPassageIndex[] = {0, 3};  // japanese, mixed

struct Case {
  std::size_t receiver, passage, engine;
  bool window_manager;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(test::app_name(kReceivers[c.receiver].kind)) + "_" + test::kPassages[kPassageIndex[c.passage]].name +
         "_" + kEngines[c.engine].name + (c.window_manager ? "_openbox" : "");
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const char* matrix = std::getenv("MIROVANE_TYPING_MATRIX");
  const bool full = matrix && std::string(matrix) == "full";
  for (std::size_t r = 0; r < std::size(kReceivers); ++r)
    for (std::size_t p = 0; p < std::size(kPassageIndex); ++p) {
      if (full) {
        for (std::size_t e = 0; e < std::size(kEngines); ++e)
          for (bool wm : {false, true}) out.push_back({r, p, e, wm});
        continue;
      }
      // Each receiver meets the keyboard engine with both passages, once with a window
      // manager, and each conversion mode once.
      out.push_back({r, p, 0, (r + p) % 2 == 1});
      out.push_back({r, p, 1 + (r + p) % 2, (r + p) % 2 == 0});
    }
  return out;
}

// A desktop of its own for each case: home, X server and session bus.
template <class Param>
struct IbusDesktop : testing::TestWithParam<Param> {
  void SetUp() override { log::init_from_env(); }
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
};

struct IbusTyping : IbusDesktop<Case> {};

TEST_P(IbusTyping, PassagesArriveExactlyAndTheUsersEngineIsLeftAsFound) {
  const Case& c = GetParam();
  const Engine& engine = kEngines[c.engine];
  const Receiver& receiver = kReceivers[c.receiver];
  const std::string& passage = test::kPassages[kPassageIndex[c.passage]].text;
  std::optional<test::Openbox> wm;
  if (c.window_manager) wm.emplace();
  test::IbusDaemon ibus(engine.ibus_name, engine.settings);
  ibus.begin_watch();
  auto app = test::ReceivingApp::start(receiver.kind, 0ms, test::IbusDaemon::receiver_env());
  if (receiver.module)
    ASSERT_TRUE(test::loads_module(app->pid(), receiver.module)) << "IBus is not in the receiver's path";
  // As a window the user has been working in: IBus knows its context has the focus.
  ASSERT_TRUE(ibus.wait_for_focused_context());
  test::PhysicalKeyboard person;
  test::ShortcutTyping typing(/*drop_on_threads=*/true);

  ASSERT_TRUE(typing.dictate(person, passage));
  const std::string want = passage + " ";
  // A receiver starved on a loaded machine showed the last keys 8 s after they were typed.
  auto got = app->wait_for(want, 30s);
  EXPECT_TRUE(got == want) << test::first_difference(got, want);
  // The text went through our engine (commits, or keys it forwards), not as keys for the
  // user's engine to convert (the monitor may print it a while after the window shows it,
  // on a loaded machine).
  if (receiver.signal)
    EXPECT_TRUE(test::wait_until([&] { return ibus.watched().find(receiver.signal) != std::string::npos; },
                                 test::kPatience))
        << "no " << receiver.signal << " on the IBus bus";

  EXPECT_TRUE(ibus.wait_for_engine(engine.ibus_name)) << "the engine in use is " << ibus.engine();
  for (const char* key : engine.keys) person.tap(key);
  got = app->wait_for(want + engine.adds, 5s);
  EXPECT_TRUE(got == want + engine.adds) << "after the user's keys: " << test::first_difference(got, want + engine.adds);
}

INSTANTIATE_TEST_SUITE_P(Receivers, IbusTyping, testing::ValuesIn(cases()), case_name);

// The program ending right after a passage, while our engine may still be in for a next
// burst: its end puts the user's engine back before the process goes, and the passage
// is on screen.
TEST(IbusTypingEnd, TheProgramsEndPutsTheUsersEngineBackAtOnce) {
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  test::IbusDaemon ibus(test::kIbusAnthy, {test::kAnthyHiragana});
  ibus.begin_watch();
  auto app = test::ReceivingApp::start(AppKind::Gtk, 0ms, test::IbusDaemon::receiver_env());
  ASSERT_TRUE(ibus.wait_for_focused_context());
  auto injector = TextInjector::create(test::x11_keyboard_factory());
  ASSERT_TRUE(injector);
  ASSERT_TRUE(injector->type_text_paced("ending"));
  platform::IbusKeyboard::restore_user_engine();
  EXPECT_EQ(ibus.engine(), test::kIbusAnthy);
  EXPECT_EQ(app->wait_for("ending", 5s), "ending");
}

// A GTK 4 text view on a desktop of its own with IBus's keyboard engine, its context
// known to have the focus.
struct IbusGtk4Desktop : testing::Test {
  void SetUp() override {
    log::init_from_env();
    ibus.emplace();
    ibus->begin_watch();
    app = test::ReceivingApp::start(AppKind::Gtk4, 0ms, test::IbusDaemon::receiver_env());
    ASSERT_TRUE(ibus->wait_for_focused_context());
  }
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  std::optional<test::IbusDaemon> ibus;
  std::unique_ptr<test::ReceivingApp> app;
};

// A toolkit that drops its input context's focus for a moment and takes it back while the
// text goes (GTK 4 under a window manager moves the X focus between two windows of its
// own). Here the text view drops its focus for 7 ms in every 49 while a passage and its
// polish are typed; every commit and erase must still land, once (without the checks of
// its reports, one run in two lost a commit).
struct IbusTypingFocus : IbusGtk4Desktop {};

TEST_F(IbusTypingFocus, TextSentWhileTheWindowsContextLostTheFocusLandsOnceItIsBack) {
  app->blink_focus(true);
  {
    auto injector = TextInjector::create(test::x11_keyboard_factory());
    ASSERT_TRUE(injector);
    const std::string& passage = test::kPassages[0].text;
    EXPECT_TRUE(injector->inject_partial(test::first_scalars(passage, 80)));
    EXPECT_TRUE(injector->replace_text(passage));
  }
  app->blink_focus(false);
  const std::string& want = test::kPassages[0].text;
  const auto got = app->wait_for(want, 10s);
  EXPECT_TRUE(got == want) << test::first_difference(got, want);
}

// Every key call an application made to IBus has had its answer, as the bus's monitor
// saw them.
bool key_calls_answered(const std::string& seen) {
  std::set<std::string> open;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    auto field = [&](const char* name) {
      const auto at = line.find(name);
      if (at == std::string::npos) return std::string{};
      const auto from = at + std::strlen(name);
      return line.substr(from, line.find_first_of(" ;", from) - from);
    };
    if (line.starts_with("method call") && line.find("InputContext; member=ProcessKeyEvent") != std::string::npos)
      open.insert(field(" sender=") + "/" + field(" serial="));
    else if (line.starts_with("method return") || line.starts_with("error"))
      open.erase(field(" destination=") + "/" + field(" reply_serial="));
  }
  return open.empty();
}

// IBus's module in a window waits 15 s for the answer to a key, then has the window take
// the key itself. Here the keys reach our engine later than that: Chromium stopped
// mid-passage with every key it had handed over answered, the framework stalled, Chromium
// going on and handing the rest (the passage's newlines) to the stalled framework, which
// goes on 27 s later (as a starved machine stalled it). Each character arrives once, in
// order: with keys whose characters our engine committed as it was handed them, the rest
// came out typed twice, or with the spare keys' next characters.
TEST(IbusTypingStall, KeysHandedToOurEngineAfterTheWindowStoppedWaitingArriveOnce) {
  log::init_from_env();
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  test::IbusDaemon ibus;
  ibus.begin_watch();
  auto app = test::ReceivingApp::start(AppKind::Chromium, 0ms, test::IbusDaemon::receiver_env());
  ASSERT_TRUE(test::loads_module(app->pid(), test::kIbusGtk3Module)) << "IBus is not in the receiver's path";
  ASSERT_TRUE(ibus.wait_for_focused_context());
  auto injector = TextInjector::create(test::x11_keyboard_factory());
  ASSERT_TRUE(injector);
  const std::string& passage = test::kPassages[3].text;
  std::atomic<bool> stalled{false};
  std::thread staller([&] {
    (void)test::wait_until([&] { return app->text().size() >= 20; }, test::kPatience);
    kill(app->pid(), SIGSTOP);
    (void)test::wait_until([&] { return key_calls_answered(ibus.watched()); }, test::kPatience);
    kill(ibus.pid(), SIGSTOP);
    kill(app->pid(), SIGCONT);
    stalled = true;
    std::this_thread::sleep_for(27s);
    kill(ibus.pid(), SIGCONT);
  });
  const bool typed = injector->inject_partial(passage).has_value();
  staller.join();
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(typed);
  const auto got = app->wait_for(passage, 60s);
  EXPECT_TRUE(got == passage) << test::first_difference(got, passage);
}

// A GTK 4 window that stops reading mid-passage (its application hangs): it reports
// nothing of its text meanwhile, so typing waits for its reports a moment and then goes
// on without them, and once the window goes on it shows the passage once, nothing sent
// twice for a report that was only late. Once, on a machine running three times as many
// processes as it has cores, 20 characters of the partial were left: an erase sent as
// the window stopped never arrived (its context's focus moved for a moment), and nothing
// checked the line once the window went on after the typing had ended. A window that
// stops while IBus's own context has the focus got the polish as keys, which GTK 4 takes
// reversed. Our engine now stays in until the window reports again, holds the text of a
// window whose context lost the focus for good, and checks and mends the line then.
struct IbusTypingStopped : IbusGtk4Desktop {
  // Calls from the window to IBus taking its context's focus away, as the bus's monitor
  // saw them.
  std::size_t focus_outs() const {
    const std::string seen = ibus->watched();
    const std::string call = "interface=org.freedesktop.IBus.InputContext; member=FocusOut\n";
    std::size_t count = 0;
    for (std::size_t at = 0; (at = seen.find(call, at)) != std::string::npos; at += call.size()) ++count;
    return count;
  }
  // The partial typed, then the window stopped (`unfocused`: once its context has given
  // IBus's own the focus) through the polish, which ends meanwhile; once it goes on (and
  // has its focus back), the passage is there once.
  void hang_through_the_polish(bool unfocused) {
    const std::string& passage = test::kPassages[0].text;
    auto injector = TextInjector::create(test::x11_keyboard_factory());
    ASSERT_TRUE(injector);
    ASSERT_TRUE(injector->inject_partial(test::first_scalars(passage, 80)));
    if (unfocused) {
      const auto before = focus_outs();
      app->drop_focus();
      ASSERT_TRUE(test::wait_until([&] { return focus_outs() > before; }, test::kPatience));
    }
    app->stop_reading();
    std::atomic<bool> typed{false};
    std::thread polish([&] {
      EXPECT_TRUE(injector->replace_text(passage));
      typed = true;
    });
    const bool ended_while_stopped = test::wait_until([&] { return typed.load(); }, 3 * test::kPatience);
    app->go_on();
    polish.join();
    if (unfocused) app->blink_focus(false);
    EXPECT_TRUE(ended_while_stopped) << "typing waited for the hung window";
    const auto got = app->wait_for(passage, 10s);
    EXPECT_TRUE(got == passage) << test::first_difference(got, passage);
  }
};

TEST_F(IbusTypingStopped, AWindowThatHangsGetsThePassageOnceWhenItGoesOn) { hang_through_the_polish(false); }

TEST_F(IbusTypingStopped, AWindowThatHangsWithoutItsContextsFocusGetsThePassageOnceWhenItGoesOn) {
  hang_through_the_polish(true);
}

// The user's composition open when the shortcut is pressed: Anthy in hiragana with "ka"
// typed shows "か", not committed yet. The shortcut's key grab takes the keyboard focus
// from the window for a moment (as any shortcut of the desktop does), and Anthy treats
// its composition as the user set it to at a focus loss: cleared (its default),
// committed, or held until the window has the focus again. A held one must survive the
// dictation too, in the window and before the passage, never mixed into it; whatever
// the setting, no composition is left open after it (Return adds only the user's "あ").
// The first erase of a dictation comes right after our engine is switched in: loaded, it
// was once decided before our engine had read the window's capabilities, and went as
// BackSpace keys that GTK 3 applied after the text committed behind them (the passage
// mixed, GTK 3 warning of each such key).
struct Composition {
  const char* name;
  const char* on_focus_out;  // Anthy's behavior-on-focus-out
  const char* before;        // what the window has of it before the passage
};

const Composition kCompositions[] = {
    {"cleared", "0", ""},
    {"committed", "1", "か"},
    {"held", "2", "か"},
};

struct IbusComposition : IbusDesktop<Composition> {};

TEST_P(IbusComposition, TheUsersCompositionIsNeitherLostNorMixedIntoThePassage) {
  const Composition& c = GetParam();
  test::IbusDaemon ibus(test::kIbusAnthy,
                        {test::kAnthyHiragana, {test::kAnthyHiragana.schema, "behavior-on-focus-out", c.on_focus_out}});
  ibus.begin_watch();
  auto app = test::ReceivingApp::start(AppKind::Gtk, 0ms, test::IbusDaemon::receiver_env());
  ASSERT_TRUE(ibus.wait_for_focused_context());
  test::PhysicalKeyboard person;
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  person.tap("AC08");
  person.tap("AC01");
  // The person sees the composition before pressing the shortcut (IBus sending it is not
  // enough: a loaded window that took the shortcut's focus change before it had the
  // composition had none to commit).
  ASSERT_TRUE(test::wait_until([&] { return app->composition() == "か"; }, test::kPatience));
  EXPECT_EQ(app->text(), "") << "the composition was committed before the shortcut";

  const std::string passage = "Polished words.";
  ASSERT_TRUE(typing.hold(person));
  typing.type_results("Polished", passage).join();
  ASSERT_TRUE(typing.let_go(person));
  const std::string want = std::string(c.before) + passage + " ";
  auto got = app->wait_for(want, 10s);
  EXPECT_TRUE(got == want) << test::first_difference(got, want);

  EXPECT_TRUE(ibus.wait_for_engine(test::kIbusAnthy)) << "the engine in use is " << ibus.engine();
  person.tap("AC01");
  person.tap("RTRN");
  got = app->wait_for(want + "あ", 5s);
  EXPECT_TRUE(got == want + "あ") << "after the user's keys: " << test::first_difference(got, want + "あ");
}

INSTANTIATE_TEST_SUITE_P(Anthy, IbusComposition, testing::ValuesIn(kCompositions),
                         [](const testing::TestParamInfo<Composition>& info) { return std::string(info.param.name); });

// The user types on as soon as the dictation ends, while our engine may still be in or
// is being switched out: each key arrives, in order. GTK's IBus module takes the keys
// back in the order the answers come: loaded, the shortcut's own key, handed to our
// engine just before it went out and answered 10 ms later, came after the next key,
// which the user's engine had answered at once ("da" for "ad", 2 in 60 loaded runs; once
// more where ours went out at once as the dictation ended).
TEST(IbusTypingAfter, TheUsersFirstKeysAfterADictationArrive) {
  log::init_from_env();
  test::PrivateHome home;
  test::Xvfb xvfb;
  test::DbusSession bus;
  test::IbusDaemon ibus(test::kIbusKeyboardEngine);
  ibus.begin_watch();
  auto app = test::ReceivingApp::start(AppKind::Gtk, 0ms, test::IbusDaemon::receiver_env());
  ASSERT_TRUE(ibus.wait_for_focused_context());
  test::PhysicalKeyboard person;
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  std::string want;
  // The key at once, then about when our engine goes out (a quarter of a second after
  // the last text), then after it.
  for (auto after : {0ms, 150ms, 250ms, 300ms, 400ms, 700ms}) {
    ASSERT_TRUE(typing.hold(person));
    typing.type_results("Polished", "Polished words.").join();
    ASSERT_TRUE(typing.let_go(person));
    std::this_thread::sleep_for(after);  // the user's pace, not a wait for the window
    person.tap("AC01");  // the shortcut's own key, now without Shift
    person.tap("AC03");
    want += "Polished words. ad";
    auto got = app->wait_for(want, 5s);
    ASSERT_TRUE(got == want) << "keys " << after.count() << " ms after the dictation: " << test::first_difference(got, want);
    EXPECT_TRUE(ibus.wait_for_engine(test::kIbusKeyboardEngine)) << "the engine in use is " << ibus.engine();
  }
}

}  // namespace
}  // namespace mirovane::dictation
