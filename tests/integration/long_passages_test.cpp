// Long mixed passages typed by the real injector and keyboard, as users of many languages
// dictate them, with the shortcut held on the X server's own keyboard device.
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "dictation/hotkey_commands.hpp"
#include "dictation/result_typing.hpp"
#include "platform/x11_keyboard.hpp"
#include "platform/x11_shortcuts.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::dictation {
namespace {

using namespace std::chrono_literals;

std::string transcription(std::string_view text) {
  return nlohmann::json{{"language", nullptr}, {"language_probability", nullptr}, {"text", text},
                        {"type", "transcription"}}
      .dump();
}

std::string polish(std::string_view text) {
  return nlohmann::json{{"polished_text", text}, {"segment_id", "final"}, {"type", "polish_result"}}.dump();
}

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

// Where two texts part, briefly: a long passage printed whole hides the fault.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "the same";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  while (i > 0 && (static_cast<unsigned char>(want[i]) & 0xC0) == 0x80) --i;
  return "they part at byte " + std::to_string(i) + ": got \"" + got.substr(i, 24) + "\", wanted \"" +
         want.substr(i, 24) + "\" (" + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes)";
}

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
  std::vector<std::string> args{"setxkbmap", "-display", xvfb.display()};
  args.insert(args.end(), GetParam().setxkbmap.begin(), GetParam().setxkbmap.end());
  ASSERT_EQ(test::ChildProcess::spawn(args).wait_for(10s), 0);
  test::PhysicalKeyboard person;
  if (GetParam().caps_lock) person.tap("CAPS");
  if (GetParam().second_group) {
    person.down("LALT");
    person.tap("LFSH");
    person.up("LALT");
  }
  test::ReceiverWindow receiver(5ms);
  InjectorSlot slot;
  std::mutex drops_m;
  std::vector<std::thread> drops;  // where the session driver's blocking pool would drop injectors
  Discard discard = [&](std::function<void()> drop) {
    std::scoped_lock l(drops_m);
    drops.emplace_back(std::move(drop));
  };
  std::atomic<int> presses{0}, releases{0};
  auto shortcuts = platform::X11Shortcuts::start(hotkey_handler([&] { ++presses; }, [&] {
    finish_injection(slot, discard);
    ++releases;
  }));
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE((*shortcuts)->register_chord({platform::chord_modifier::kShift, "KeyA"}));
  TextInjector::KeyboardFactory open_keyboard = [&]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    auto kb = platform::X11Keyboard::open();
    if (!kb) return tl::unexpected(kb.error());
    (*kb)->avoid([&] { return (*shortcuts)->registered(); });
    return std::unique_ptr<platform::KeyboardSimulator>(std::move(*kb));
  };

  for (int run = 0; run < 10; ++run) {
    const std::string& polished = kPassages[run % 2];
    // Every other run the partial is in the other passage's characters, so every spare
    // key bound for it is rebound for the polish while the receiver is still reading.
    const std::string& other = kPassages[(run + run / 2) % 2];
    const std::string partial = other.substr(0, other.find("。"));
    receiver.clear();
    person.down("LFSH");
    person.down("AC01");
    ASSERT_TRUE(test::wait_until([&] { return presses == run + 1; })) << "run " << run;
    auto pressed = std::chrono::steady_clock::now();
    std::thread worker([&] {
      transcription_listener(slot, transcription(partial), open_keyboard);
      polish_listener(slot, polish(polished));
    });
    worker.join();
    auto typed = std::chrono::steady_clock::now();
    std::cout << "run " << run << ": typed in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(typed - pressed).count() << " ms\n";
    auto got = receiver.settled();
    EXPECT_TRUE(got == polished) << "run " << run << ": " << first_difference(got, polished);
    std::cout << "run " << run << ": the receiver read its last key "
              << std::chrono::duration_cast<std::chrono::milliseconds>(receiver.last_key_at() - typed).count()
              << " ms after the polish was sent\n";
    person.up("AC01");
    person.up("LFSH");
    ASSERT_TRUE(test::wait_until([&] { return releases == run + 1; })) << "run " << run;
    got = receiver.settled();
    EXPECT_TRUE(got == polished + " ") << "run " << run << ": " << first_difference(got, polished + " ");
  }
  EXPECT_EQ(presses, 10) << "our own capital A never fires the shortcut";
  shortcuts->reset();
  for (auto& t : drops) t.join();
}

INSTANTIATE_TEST_SUITE_P(
    Desks, LongPassages,
    testing::Values(Desk{"us", {"us"}}, Desk{"de_caps_lock", {"de"}, true},
                    Desk{"us_ru_second_group", {"us,ru", "-option", "grp:alt_shift_toggle"}, false, true}),
    [](const auto& info) { return info.param.name; });

// The same in a GTK text view, a toolkit reading the keymap as desktop applications do,
// on the test's main thread while the results are typed from another.
TEST(GtkReceiver, LongPassagesArriveExactlyInATextView) {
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

  test::PhysicalKeyboard person;
  InjectorSlot slot;
  std::atomic<int> presses{0}, releases{0};
  auto shortcuts = platform::X11Shortcuts::start(hotkey_handler([&] { ++presses; }, [&] {
    finish_injection(slot);
    ++releases;
  }));
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE((*shortcuts)->register_chord({platform::chord_modifier::kShift, "KeyA"}));
  TextInjector::KeyboardFactory open_keyboard = [&]() -> Result<std::unique_ptr<platform::KeyboardSimulator>> {
    auto kb = platform::X11Keyboard::open();
    if (!kb) return tl::unexpected(kb.error());
    (*kb)->avoid([&] { return (*shortcuts)->registered(); });
    return std::unique_ptr<platform::KeyboardSimulator>(std::move(*kb));
  };
  for (int run = 0; run < 10; ++run) {
    const std::string& polished = kPassages[run % 2];
    const std::string& other = kPassages[(run + run / 2) % 2];
    gtk_text_buffer_set_text(buffer, "", -1);
    person.down("LFSH");
    person.down("AC01");
    ASSERT_TRUE(test::wait_until([&] { return presses == run + 1; })) << "run " << run;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      transcription_listener(slot, transcription(other.substr(0, other.find("。"))), open_keyboard);
      polish_listener(slot, polish(polished));
      done = true;
    });
    test::run_until([&] { return done && text() == polished; }, 60s);
    worker.join();
    test::run_until([&] { return text() == polished; }, 5s);
    EXPECT_TRUE(text() == polished) << "run " << run << ": " << first_difference(text(), polished);
    person.up("AC01");
    person.up("LFSH");
    test::run_until([&] { return releases == run + 1 && text() == polished + " "; }, 10s);
    EXPECT_TRUE(text() == polished + " ") << "run " << run << ": " << first_difference(text(), polished + " ");
  }
  shortcuts->reset();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace mirovane::dictation
