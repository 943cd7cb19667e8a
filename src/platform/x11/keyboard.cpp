#include "platform/x11/keyboard.hpp"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <map>
#include <optional>
#include <span>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/log.hpp"
#include "platform/x11/bound_keys.hpp"
#include "platform/x11/foreign_keys.hpp"
#include "platform/x11/keymap.hpp"
#include "platform/x11/readers.hpp"
#include "platform/x11/spare_keys.hpp"
#include "platform/x11/strokes.hpp"
#include "platform/x11/window_process.hpp"

namespace mirovane::platform {
namespace {

const log::Logger keyboard_log{"mirovane_client_lib::injector"};

using x11::Clock;

constexpr auto kLongestCloseWait = std::chrono::seconds(4);
// Chromium (and so Electron) answers a ping after a binding before it has taken the new
// keymap in: it reads the keymap again off its event loop. Measured under Xvfb on an idle
// machine: keys typed 3 ms after the answer were lost, 10 ms after they arrived. So a
// fresh binding is typed once its ping is answered and no sooner than kTakeIn after the
// binding reached the server, longer by the server's round trip as the machine's load
// stretches it (a receiver that rereads its keymap before answering, as Qt does, has
// usually spent that time already). The cost of spare keys is paid only where a passage
// needs more characters than they hold at once (18 keys of 4 levels, 72 characters, under
// Xvfb's us, de and ru).
constexpr auto kTakeIn = std::chrono::milliseconds(25);
constexpr int kTakeInPerRoundTrip = 8;
constexpr auto kLongestTakeIn = std::chrono::milliseconds(250);
// How often typing looks whether the user let go of a modifier it cannot type under.
constexpr auto kHeldLook = std::chrono::milliseconds(10);

}  // namespace

struct X11Keyboard::Impl {
  Display* dpy = nullptr;
  locale_t utf8 = nullptr;
  std::function<std::vector<KeyChord>()> avoided;
  x11::Ledger ledger;
  std::vector<char32_t> upcoming;  // announced text not typed yet
  Atom four_level = None;
  std::size_t reader = 0;          // the index in ledger.readers of the window typed into now
  Window focus = None;             // the focus at the last look
  std::uint64_t looked_at = 0;     // ledger.sent at the last look
  // Windows that stopped reading while this keyboard typed: nothing more goes to them.
  std::vector<Window> abandoned;
  // Where the characters of the text being typed went, up to the last look, and how many
  // were typed since.
  std::vector<Delivery> went_to;
  std::size_t typed_since_look = 0;
  StopCheck stop;                  // the request that ends typing in progress
  bool closing = false;
  std::optional<x11::ReadWatch> reads;
  std::optional<std::uint64_t> handed_over;  // the id under which the ledger waits for the next keyboard
  std::unique_ptr<x11::ForeignKeys> foreign;  // the user's own keys; none when the server cannot tell
  bool framed_before = false;  // whether a framework read the keys of the last operation
  // Windows, by focus window, whose program loses a key press that comes while an earlier
  // press of the same key is still with the framework: Firefox (libxul) holds each press
  // it hands to the framework until the framework's copy comes back, and its own log shows
  // the second press of a doubled letter never reaching its key handler (BackSpace bursts
  // came out short the same way). Measured through fcitx5: an X time of its own for every
  // stroke did not help; a press waiting until the window has had the last one back from
  // the framework made every passage exact. Only a press repeating the one just before it
  // (the same key, the same modifiers: a doubled letter, a BackSpace burst) needs that:
  // presses of a key pressed again after others, or on another level of the same key,
  // arrived every time without a wait (a bare XTest typist's bursts through fcitx5 too),
  // and waiting at each of them took 900 of the 1440 ms of a loaded plain passage.
  std::map<Window, long> loses_repeats;
  // The last key pressed, with the modifiers pressed for it and the count of events sent
  // once it was pressed: a read confirmed up to there (at a rebinding too) has it back.
  struct Press {
    KeyCode keycode;
    unsigned mods;
    std::uint64_t sent;
  };
  std::optional<Press> last_press;
  // Processes, by focus window, that find a key's character again when fcitx5 hands the
  // key back: fcitx5 answers each key with its keyval and state alone, and Chromium looks
  // them up then, so a spare key rebound before it had them back typed its next
  // character (x11/readers.hpp says how that is waited for). 0: not such a program.
  std::map<Window, long> late_lookups;

  // The process behind `focus` where it maps `file`, else 0: looked up once per window
  // and kept in `known`, and said once in the log (`how` it takes keys).
  long program_mapping(std::map<Window, long>& known, Window focus, std::string_view file, std::string_view how) {
    auto [it, added] = known.try_emplace(focus, 0);
    if (added) {
      const auto pid = x11::window_process(dpy, focus);
      if (pid && x11::maps_file(*pid, file)) it->second = *pid;
      if (it->second) keyboard_log.debug("[inject] window 0x{:x} {}", focus, how);
    }
    return it->second;
  }
  long looks_up_late(Window focus) {
    return program_mapping(late_lookups, focus, "chromium",
                           "looks keys up again when fcitx5 hands them back: its spare keys are rebound once it has "
                           "them back");
  }
  bool loses_repeated_presses(Window focus) {
    return program_mapping(loses_repeats, focus, "libxul.so",
                           "loses a key pressed again while the framework has it: such keys wait until it had the "
                           "last press back") != 0;
  }

  // Before a press of `s`: where the window typed into reads through a framework and
  // loses repeated presses, the same key pressed last, with the same modifiers, waits until
  // the window has had that press back.
  Result<void> one_press_in_flight(const x11::Stroke& s) {
    x11::Reader& r = ledger.readers[reader];
    if (!r.framed || r.estimated() || !loses_repeated_presses(r.focus)) return {};
    if (last_press && last_press->keycode == s.keycode && last_press->mods == s.mods && last_press->sent > r.read) {
      XSync(dpy, False);
      auto answered = reads->confirm(r, Clock::time_point::max());
      if (!answered) return tl::unexpected(answered.error());
      if (typing_into_stalled()) return tl::unexpected(stopped_reading());
    }
    last_press = Press{s.keycode, s.mods, ledger.sent + 1};  // reads are confirmed after whole strokes
    return {};
  }

  ~Impl() {
    if (dpy) {
      unbind_all();
      XCloseDisplay(dpy);
    }
    if (utf8) freelocale(utf8);
  }

  void adopt_handover() {
    if (auto adopted = x11::handover::adopt(DisplayString(dpy))) ledger = std::move(*adopted);
  }

  // Offers the spare keys, as bound, to the next keyboard opened on this display.
  void hand_over() {
    if (handed_over || !ledger.any_bound()) return;
    handed_over = x11::handover::offer(DisplayString(dpy), ledger);
  }

  void unbind_all() {
    // Once the program's end has begun, it blanks every key itself.
    x11::Operation admitted(DisplayString(dpy));
    if (!admitted) return;
    // Leftover bindings outlive the process and use up the spare keys of the next run.
    hand_over();
    if (!handed_over) return;
    Clock::time_point estimate{};
    for (const auto& s : ledger.pool)
      if (s.bound()) estimate = std::max(estimate, s.last_read() + x11::kSettle);
    // Waiting ends early once a newer keyboard has taken the keys over.
    const auto id = *handed_over;
    stop = {};
    closing = true;
    auto taken = [id] { return !x11::handover::waiting(id); };
    // A window that answers pings is waited for as long as it may be busy: blanking a key
    // it has not read yet loses that character.
    (void)reads->await_read(ledger.readers, ledger.sent,
                            std::min<Clock::time_point>(estimate, Clock::now() + kLongestCloseWait),
                            Clock::time_point::max(), taken);
    // Under the registry's lock until the keys are blank on the server: a keyboard opened
    // meanwhile either takes them over bound or finds them blank, never bound by nobody it
    // knows. Keys a stalled window has not read stay bound and offered, for it may still
    // read them; the next passage takes them over, or the process's end blanks them.
    x11::handover::withdraw(id, [&]() -> std::optional<x11::Ledger> {
      const bool unread = x11::blank_bound(dpy, ledger, [&](const x11::SpareKey& s) {
        return x11::ReadWatch::known_read(ledger.readers, s.last_used(), Clock::time_point{});
      });
      if (!unread) return std::nullopt;
      keyboard_log.info("[inject] spare keys a stalled window has not read stay bound");
      return ledger;
    });
  }

  // Makes the reader of the window that has the focus now the one typed into, found or
  // added. Where the focus moved since the last look, the keys sent since then may have
  // gone to either window: both count them as unread.
  void follow_focus() {
    Window now = None;
    int revert = 0;
    XGetInputFocus(dpy, &now, &revert);
    auto& readers = ledger.readers;
    // Windows that have read all we sent them need no more watching.
    std::erase_if(readers, [&](const x11::Reader& r) { return r.read >= r.sent && r.focus != now; });
    auto it = std::find_if(readers.begin(), readers.end(), [&](const x11::Reader& r) { return r.focus == now; });
    const std::uint64_t since = now == focus ? ledger.sent : looked_at;
    if (it == readers.end()) {
      readers.push_back(x11::Reader{now, reads->ping_window(now), ledger.sent, since, since});
      it = readers.end() - 1;
    } else if (since < ledger.sent) {
      it->sent = ledger.sent;
      it->read = std::min(it->read, since);
    }
    reader = static_cast<std::size_t>(it - readers.begin());
    if (typed_since_look > 0) {
      std::optional<std::uint64_t> window;
      if (now == focus) window = static_cast<std::uint64_t>(now);
      if (!went_to.empty() && went_to.back().window == window)
        went_to.back().count += typed_since_look;
      else
        went_to.push_back(Delivery{window, typed_since_look});
      typed_since_look = 0;
    }
    focus = now;
    looked_at = ledger.sent;
  }

  // Whether the window typed into now stopped reading during this passage; each window
  // that stopped is noted, so nothing more is typed into it.
  bool typing_into_stalled() {
    for (const auto& r : ledger.readers)
      if (r.stalled && std::find(abandoned.begin(), abandoned.end(), r.focus) == abandoned.end())
        abandoned.push_back(r.focus);
    return ledger.readers[reader].stalled;
  }

  Result<x11::Layout> begin(std::span<const char32_t> ahead) {
    auto layout = x11::read_layout(dpy);
    if (!layout) return layout;
    if (layout->held_in_the_way()) {
      // The user's Control, Alt or Super turns every key into a command: typing waits
      // until they let go, and never lifts the modifier for them.
      keyboard_log.info("[inject] waiting for the user to let go of a held modifier");
      const unsigned level_mods = ShiftMask | layout->level3;
      while (x11::held_modifiers(dpy) & ~level_mods)
        if (auto slept = reads->sleep_until(Clock::now() + kHeldLook); !slept) return tl::unexpected(slept.error());
      layout = x11::read_layout(dpy);
      if (!layout) return layout;
      if (layout->held_in_the_way()) return begin(ahead);
    }
    follow_focus();
    if (auto& r = ledger.readers[reader]; r.stalled) {
      if (std::find(abandoned.begin(), abandoned.end(), r.focus) != abandoned.end()) {
        x11::end_layout(dpy, *layout);
        return tl::unexpected(stopped_reading());
      }
      r.stalled = false;  // a new passage into it waits for it again
    }
    auto& r = ledger.readers[reader];
    const bool framed = reads->framed();
    if (framed && !framed_before)
      keyboard_log.debug("[inject] an input-method framework reads the focused window's keys: reads confirmed "
                         "through it");
    else if (!framed && framed_before)
      keyboard_log.debug("[inject] no input-method framework reads the focused window's keys");
    framed_before = r.framed = framed;
    r.looks_up_late = framed && reads->through_fcitx() && !r.estimated() ? looks_up_late(r.focus) : 0;
    // fcitx5's copy of a key carries its keysym and the held modifiers alone, and the
    // first key holding that keysym is taken for it: a lowercase letter typed on a spare
    // key under the user's Shift came back a capital, found on the layout's own key.
    layout->unicode_spares = r.looks_up_late != 0;
    x11::refresh_pool(dpy, *layout, ledger, ahead);
    x11::find_strokes(*layout, four_level, avoided ? avoided() : std::vector<KeyChord>{},
                      [&](KeyCode k) { return ledger.in_pool(k); });
    return layout;
  }

  // Whether typing in progress is to end between two keys: a new request, or the end.
  bool stopping() const { return stop.requested() || x11::ending(); }

  void tap(const x11::Layout& layout, const x11::Stroke& s) {
    const unsigned events = x11::press_stroke(dpy, layout, s);
    x11::Reader& r = ledger.readers[reader];
    const auto budget = r.framed && r.estimated() && reads->through_fcitx() ? x11::kXimEventBudget : x11::kEventBudget;
    auto& drained = ledger.drained;
    drained = std::max(drained, Clock::now()) + events * budget;
    const auto now = Clock::now();
    if (now - r.last_key_at > r.patience()) r.busy_from = ledger.sent;
    r.last_key_at = now;
    ledger.sent += events;
    r.sent = ledger.sent;
    if (s.spare) s.spare->read_by[s.level] = drained, s.spare->used[s.level] = ledger.sent;
  }

  // Binds the characters of `ahead` (the text from the character to type now on) that
  // need spare keys, as many as the spare keys hold, in one change of the keymap, once the
  // last uses of the keys it rebinds have been read.
  Result<void> bind_ahead(const x11::Layout& layout, std::span<const char32_t> ahead) {
    auto plan = x11::plan_rebinding(layout, ledger, ahead);
    if (!plan) return tl::unexpected(plan.error());
    follow_focus();  // the wait covers a window the focus moved to meanwhile
    if (!x11::ReadWatch::known_read(ledger.readers, plan->last_use, plan->estimate)) {
      keyboard_log.debug("[inject] waiting for the receiver to read {} key events before rebinding {} spare keys",
                         plan->last_use - std::min(plan->last_use, ledger.readers[reader].read), plan->slots.size());
      if (auto read = reads->await_read(ledger.readers, plan->last_use, plan->estimate, Clock::time_point::max(), {},
                                        /*looked_up=*/true);
          !read)
        return read;
      if (typing_into_stalled()) return tl::unexpected(stopped_reading());
    }
    if (x11::ending()) return tl::unexpected(x11::program_ending());
    const std::size_t changed = x11::rebind(dpy, layout, ledger, *plan);
    keyboard_log.debug("[inject] bound {} characters on {} of {} spare keys", plan->slots.size(), changed,
                       ledger.pool.size());
    return taken_in();
  }

  // Waits until the window typed into has taken a new binding in, where it can tell:
  // a key typed before that would be read with the keymap it had.
  Result<void> taken_in() {
    const auto bound = Clock::now();
    XSync(dpy, False);
    follow_focus();
    x11::Reader& r = ledger.readers[reader];
    if (r.estimated()) return {};
    const auto until = bound + std::min<Clock::duration>(kLongestTakeIn,
                                                         kTakeIn + kTakeInPerRoundTrip * (Clock::now() - bound));
    auto answered = reads->seen(r, Clock::time_point::max());
    if (!answered) return tl::unexpected(answered.error());
    if (typing_into_stalled()) return tl::unexpected(stopped_reading());
    return reads->sleep_until(until);
  }

  // The key that types ahead[0]: one of the layout's keys if it has one, else a spare key.
  Result<x11::Stroke> stroke_for(const x11::Layout& layout, std::span<const char32_t> ahead) {
    char32_t cp = ahead.front();
    if (const x11::Stroke* s = x11::layout_stroke(layout, cp)) return *s;
    KeySym ks = x11::spare_keysym(layout, cp);
    if (ks == NoSymbol) return fail("Cannot type U+{:04X}", static_cast<std::uint32_t>(cp));
    if (auto s = x11::bound_stroke(layout, ledger, ks)) return *s;
    if (auto bound = bind_ahead(layout, ahead); !bound) return tl::unexpected(bound.error());
    if (auto s = x11::bound_stroke(layout, ledger, ks)) return *s;
    return fail("No spare keycode left to type keysym 0x{:x}", ks);
  }
};

Result<std::unique_ptr<X11Keyboard>> X11Keyboard::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) return fail("Failed to open X display {}", display.empty() ? "(DISPLAY)" : display);
  int ignored;
  if (!XTestQueryExtension(impl->dpy, &ignored, &ignored, &ignored, &ignored))
    return fail("The X server has no XTEST extension");
  int opcode, event, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy, &opcode, &event, &error, &major, &minor))
    return fail("The X server has no XKB extension");
  impl->utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  impl->four_level = XInternAtom(impl->dpy, "FOUR_LEVEL", True);
  impl->reads.emplace(impl->dpy, impl->stop, impl->closing);
  impl->adopt_handover();
  impl->foreign = x11::ForeignKeys::open(DisplayString(impl->dpy));
  return std::unique_ptr<X11Keyboard>(new X11Keyboard(std::move(impl)));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Keyboard::~X11Keyboard() = default;

void X11Keyboard::keep_record(const std::filesystem::path& dir) {
  Display* dpy = XOpenDisplay(nullptr);
  x11::keep_record(dir, dpy);
  if (dpy) XCloseDisplay(dpy);
}

void X11Keyboard::release_left_over() { x11::end_typing(); }

void X11Keyboard::carry_on() { x11::carry_on(); }

void X11Keyboard::avoid(std::function<std::vector<KeyChord>()> chords) { impl_->avoided = std::move(chords); }

void X11Keyboard::watch(StopCheck check) { impl_->stop = check; }

void X11Keyboard::hand_over() { impl_->hand_over(); }

void X11Keyboard::expect_text(std::string_view utf8) {
  x11::Utf8Locale scoped(impl_->utf8);
  impl_->upcoming = x11::decode(utf8).value_or(std::vector<char32_t>{});
}

KeyOutcome X11Keyboard::type_text(std::string_view utf8) {
  x11::Utf8Locale scoped(impl_->utf8);
  auto decoded = x11::decode(utf8);
  if (!decoded) return {0, Error{"Invalid UTF-8 in the text to type"}};
  std::vector<char32_t> ahead = std::move(*decoded);
  const std::size_t count = ahead.size();
  if (count == 0) return {};
  // The announced passage goes on after this slice: bind for it too.
  auto& upcoming = impl_->upcoming;
  if (upcoming.size() >= count && std::equal(ahead.begin(), ahead.end(), upcoming.begin())) {
    upcoming.erase(upcoming.begin(), upcoming.begin() + static_cast<std::ptrdiff_t>(count));
    ahead.insert(ahead.end(), upcoming.begin(), upcoming.end());
  } else {
    upcoming.clear();
  }
  impl_->went_to.clear();
  impl_->typed_since_look = 0;
  x11::Operation admitted(DisplayString(impl_->dpy));
  if (!admitted) return {0, x11::program_ending()};
  auto op = impl_->begin(ahead);
  if (!op) return {0, op.error()};
  KeyOutcome out;
  for (; out.done < count; ++out.done) {
    if (impl_->stopping()) {
      out.error = x11::ending() ? x11::program_ending() : typing_stopped();
      break;
    }
    auto stroke = impl_->stroke_for(*op, std::span<const char32_t>(ahead).subspan(out.done));
    if (!stroke) {
      out.error = stroke.error();
      break;
    }
    if (auto waited = impl_->one_press_in_flight(*stroke); !waited) {
      out.error = waited.error();
      break;
    }
    impl_->tap(*op, *stroke);
    ++impl_->typed_since_look;
  }
  x11::end_layout(impl_->dpy, *op);
  admitted.sent_until(impl_->ledger.drained);
  impl_->follow_focus();  // where the last of them went
  out.went_to = std::move(impl_->went_to);
  if (out.error && out.error->is(ErrorKind::Cancelled))
    keyboard_log.info("[inject] typing stopped after {} characters: {}", out.done, out.error->message);
  else if (out.error)
    keyboard_log.error("[inject] typing stopped after {} characters: {}", out.done, out.error->message);
  return out;
}

KeyOutcome X11Keyboard::press_backspace(std::size_t count) {
  if (count == 0) return {};
  const char32_t backspace[] = {0x08};
  x11::Operation admitted(DisplayString(impl_->dpy));
  if (!admitted) return {0, x11::program_ending()};
  auto op = impl_->begin(backspace);
  if (!op) return {0, op.error()};
  KeyOutcome out;
  auto stroke = impl_->stroke_for(*op, backspace);
  if (!stroke) {
    out.error = stroke.error();
  } else {
    for (; out.done < count && !impl_->stopping(); ++out.done) {
      if (auto waited = impl_->one_press_in_flight(*stroke); !waited) {
        out.error = waited.error();
        break;
      }
      impl_->tap(*op, *stroke);
    }
    if (!out.error && out.done < count) out.error = x11::ending() ? x11::program_ending() : typing_stopped();
  }
  x11::end_layout(impl_->dpy, *op);
  admitted.sent_until(impl_->ledger.drained);
  return out;
}

std::optional<std::uint64_t> X11Keyboard::focused_window() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->dpy, &focus, &revert);
  return static_cast<std::uint64_t>(focus);
}

std::uint64_t X11Keyboard::foreign_keys() {
  if (!impl_->foreign) return 0;
  return impl_->foreign->count(impl_->avoided ? impl_->avoided() : std::vector<KeyChord>{});
}

}  // namespace mirovane::platform
