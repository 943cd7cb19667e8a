// Long mixed passages typed by the real injector and keyboard, as users of many languages
// dictate them, with the shortcut held on the X server's own keyboard device.
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/log.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/injection_rig.hpp"
#include "support/receiving_apps.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;

// Long mixed passages, each with more than 100 distinct characters that no layout here
// has (more than the spare keys hold at once): scripts, typographic punctuation, combining
// marks, emoji sequences (ZWJ family, skin tone, flags), symbols, a newline, plain ASCII.
const std::string kPassages[] = {
    "Καλημέρα, φίλε μου! Ψάχνω ζεστό τσάι. שלום וברכה לכולם. مرحبا بكم في القاهرة. नमस्ते, आप कैसे हैं? "
    "안녕하세요, 반갑습니다. 「ありがとう」と東京で言った。 “Quotes” and ‘single’ — dash – end… e\u0301 n\u0303 "
    "o\u0308 👨\u200d👩\u200d👧\u200d👦 👍🏽 🇫🇷 🇯🇵 ★ ♫ ∑ √ ∞ ≠ ≈ © ® ™ § ¶ ° ±\nThe quick brown fox jumps over "
    "the lazy dog. Say A word.",
    "Привет, мир! Ёлки-палки, щука и ёж. Ελλάδα και Κύπρος. ברוכים הבאים לירושלים. السلام عليكم ورحمة. "
    "धन्यवाद, मित्र! 서울에서 만나요. 「さようなら」、大阪と京都。 «Guillemets» „Anführung“ ‹x› · • ‰ ← → ↑ ↓ ⇒ ∀ "
    "∃ ∈ ∧ ∨ ¬ µ Ω ℃ ½ ¾ ✓ ✗ a\u0300 i\u0302 u\u0323 🧑🏿\u200d💻 👩\u200d❤\ufe0f\u200d👨 🏳\ufe0f\u200d🌈 🇺🇦 🇧🇷 "
    "😀😂🎉\nPack my box with five dozen liquor jugs. Say A word.",
};

// Run `run` of ten: its polish, and a partial in the other passage's characters every other
// run, so every spare key bound for it is rebound for the polish while the receiver is
// still reading.
struct Run {
  std::string partial, polished;
};
Run nth_run(int run) {
  const std::string& other = kPassages[(run + run / 2) % 2];
  return {other.substr(0, other.find("。")), kPassages[run % 2]};
}

using test::first_difference;

struct Desk {
  std::string name;
  std::vector<std::string> setxkbmap;
  bool caps_lock = false;
  bool second_group = false;
  friend std::ostream& operator<<(std::ostream& os, const Desk& d) { return os << d.name; }
};

struct LongPassages : testing::TestWithParam<Desk> {
  test::Xvfb xvfb;
};

// Ten dictations in a row, as a user holds the shortcut on the keyboard: a partial, then
// the polish replacing it, typed into a receiver that spends 5 ms on every key event and
// so falls more than a second behind. Each polish needs more characters than the spare
// keys hold, so keys are rebound in the middle of it.
TEST_P(LongPassages, ArriveExactlyTenTimesInARowToASlowReceiver) {
  test::set_layout(xvfb.display(), GetParam().setxkbmap);
  test::PhysicalKeyboard person;
  if (GetParam().caps_lock) person.tap("CAPS");
  if (GetParam().second_group) {
    person.down("LALT");
    person.tap("LFSH");
    person.up("LALT");
  }
  test::ReceiverWindow receiver(5ms);
  test::ShortcutTyping typing(/*drop_on_threads=*/true);

  for (int run = 0; run < 10; ++run) {
    const auto [partial, polished] = nth_run(run);
    receiver.clear();  // the previous run's keys have all arrived
    ASSERT_TRUE(typing.hold(person)) << "run " << run;
    auto pressed = std::chrono::steady_clock::now();
    typing.type_results(partial, polished).join();
    auto typed = std::chrono::steady_clock::now();
    std::cout << "run " << run << ": typed in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(typed - pressed).count() << " ms\n";
    auto got = receiver.arrived();
    EXPECT_TRUE(got == polished) << "run " << run << ": " << first_difference(got, polished);
    std::cout << "run " << run << ": the receiver read its last key "
              << std::chrono::duration_cast<std::chrono::milliseconds>(receiver.last_key_at() - typed).count()
              << " ms after the polish was sent\n";
    ASSERT_TRUE(typing.let_go(person)) << "run " << run;
    got = receiver.arrived();
    EXPECT_TRUE(got == polished + " ") << "run " << run << ": " << first_difference(got, polished + " ");
  }
  EXPECT_EQ(typing.presses(), 10) << "our own capital A never fires the shortcut";
}

INSTANTIATE_TEST_SUITE_P(
    Desks, LongPassages,
    testing::Values(Desk{"us", {"us"}}, Desk{"de_caps_lock", {"de"}, true},
                    Desk{"us_ru_second_group", {"us,ru", "-option", "grp:alt_shift_toggle"}, false, true}),
    [](const auto& info) { return info.param.name; });

// The same in a GTK text view, a toolkit reading the keymap as desktop applications do,
// on the test's main thread while the results are typed from another.
TEST(GtkReceiver, LongPassagesArriveExactlyInATextView) {
  log::init_from_env();
  test::ensure_desktop();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  ASSERT_TRUE(test::run_until([&] { return gtk_widget_get_mapped(window); }));
  {
    // No window manager gives the focus: take it as one would.
    Display* dpy = XOpenDisplay(nullptr);
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
    ASSERT_TRUE(test::run_until([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(dpy, xid, &a) && a.map_state == IsViewable;
    }));
    XSetInputFocus(dpy, xid, RevertToParent, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
  gtk_widget_grab_focus(view);
  ASSERT_TRUE(test::run_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  auto text = [&] {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* chars = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = chars;
    g_free(chars);
    return out;
  };

  // Every key sent so far has been handled: the mark comes behind them, and GDK reads an
  // event only once those before it were dispatched; a paused frame can still hold a few.
  struct MarkReader {
    test::KeysSentMark mark;
    long read = 0;
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
      auto* r = static_cast<MarkReader*>(self);
      long n = r->mark.number(*static_cast<XEvent*>(xevent));
      if (!n) return GDK_FILTER_CONTINUE;
      r->read = n;
      return GDK_FILTER_REMOVE;
    }
  } marks;
  gdk_window_add_filter(nullptr, &MarkReader::filter, &marks);
  Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  auto keys_arrived = [&] {
    long n = marks.mark.send(xid);
    return test::run_until([&] { return marks.read >= n; }, test::kPatience);
  };
  auto arrived = [&](const std::string& expected) {
    EXPECT_TRUE(keys_arrived()) << "the keys sent never arrived";
    test::run_until([&] { return text() == expected; }, 2s);
    return text();
  };

  test::PhysicalKeyboard person;
  // Keyboards are dropped off this thread, which runs the window's event loop.
  test::ShortcutTyping typing(/*drop_on_threads=*/true);
  for (int run = 0; run < 10; ++run) {
    const auto [partial, polished] = nth_run(run);
    ASSERT_TRUE(keys_arrived()) << "run " << run;  // the previous run's keys among them
    gtk_text_buffer_set_text(buffer, "", -1);
    ASSERT_TRUE(typing.hold(person)) << "run " << run;
    std::atomic<bool> done{false};
    std::thread worker = typing.type_results(partial, polished, &done);
    EXPECT_TRUE(test::run_until([&] { return done.load(); }, test::kPatience)) << "run " << run;
    worker.join();
    auto got = arrived(polished);
    EXPECT_TRUE(got == polished) << "run " << run << ": " << first_difference(got, polished);
    ASSERT_TRUE(typing.let_go(person)) << "run " << run;
    got = arrived(polished + " ");
    EXPECT_TRUE(got == polished + " ") << "run " << run << ": " << first_difference(got, polished + " ");
  }
  gdk_window_remove_filter(nullptr, &MarkReader::filter, &marks);
  // The last keyboard, dropped with the rig, asks the window whether it has read its keys:
  // gone, it has nothing left to read.
  gtk_widget_destroy(window);
  gdk_display_sync(gdk_display_get_default());
}

}  // namespace
}  // namespace mirovane::dictation
