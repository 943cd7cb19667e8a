#include "platform/x11_keyboard.hpp"

#include <array>
#include <chrono>
#include <clocale>
#include <cuchar>
#include <locale.h>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/log.hpp"
#include "platform/x11_keymap.hpp"

namespace mirovane::platform {
namespace {

const log::Logger lg{"mirovane_client_lib::injector"};

using Clock = std::chrono::steady_clock;

// Applications read the keymap when they handle an event, not when it was sent: a spare
// keycode is rebound only when its last character is old enough to have been read, and
// unbound much later still.
//
// "Read" is estimated, not seen: a receiver may fall behind while we send faster than it
// handles keys (a long erase, then a retype), and a fixed age after sending then fails.
// Each key we send is taken to cost the receiver kEventBudget after the ones before it, so
// the ages count from when a receiver that slow would get to the key.
constexpr auto kEventBudget = std::chrono::milliseconds(3);
constexpr auto kRebindAge = std::chrono::milliseconds(100);
constexpr auto kUnbindAge = std::chrono::seconds(1);
constexpr auto kUnbindAtCloseAge = std::chrono::milliseconds(250);
constexpr auto kLongestCloseWait = std::chrono::seconds(1);

struct Spare {
  KeyCode keycode;
  KeySym bound = NoSymbol;
  Clock::time_point last_used{};  // when a slow receiver would have read its last key
};

struct Stroke {
  KeyCode keycode;
  unsigned mods;  // ShiftMask and/or the Level3 mask
};

// Makes the typing thread decode UTF-8 whatever the process locale is.
class Utf8Locale {
 public:
  explicit Utf8Locale(locale_t loc) : previous_(loc ? uselocale(loc) : nullptr) {}
  ~Utf8Locale() {
    if (previous_) uselocale(previous_);
  }

 private:
  locale_t previous_;
};

}  // namespace

struct X11Keyboard::Impl {
  Display* dpy = nullptr;
  locale_t utf8 = nullptr;
  std::vector<KeyChord> avoided;
  std::vector<Spare> pool;
  Clock::time_point drained{};  // when a receiver at kEventBudget per key catches up

  // The state of one operation: what the keymap looks like right now.
  struct Op {
    x11::Keymap map;
    int group = 0;
    unsigned locked = 0;
    bool caps_unlocked = false;
    std::array<bool, 256> off_limits{};
    std::map<char32_t, Stroke> strokes;
    unsigned level3 = 0;
    KeyCode shift_key = 0, level3_key = 0;
  };

  ~Impl() {
    if (dpy) {
      unbind_all();
      XCloseDisplay(dpy);
    }
    if (utf8) freelocale(utf8);
  }

  void bind(Spare& s, KeySym ks) {
    // Both levels, so neither Shift nor CapsLock can change the character.
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, s.keycode, 2, syms, 1);
    s.bound = ks;
  }

  void unbind(Spare& s) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy, s.keycode, 1, &none, 1);
    s.bound = NoSymbol;
  }

  void unbind_all() {
    // Leftover bindings outlive the process and use up the spare keys of the next run.
    Clock::time_point last{};
    for (const auto& s : pool)
      if (s.bound != NoSymbol) last = std::max(last, s.last_used);
    if (last == Clock::time_point{}) return;
    auto wait = std::min<Clock::duration>(kUnbindAtCloseAge - (Clock::now() - last), kLongestCloseWait);
    if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    for (auto& s : pool)
      if (s.bound != NoSymbol) unbind(s);
    XSync(dpy, False);
  }

  KeyCode modifier_key(const Op& op, KeySym ks, unsigned mask) const {
    auto* desc = op.map.get();
    for (int k = desc->min_key_code; k <= desc->max_key_code; ++k) {
      if (op.off_limits[k] || !(desc->map->modmap[k] & mask)) continue;
      if (XkbKeyNumSyms(desc, k) > 0 && XkbKeySymsPtr(desc, k)[0] == ks) return static_cast<KeyCode>(k);
    }
    return 0;
  }

  bool in_pool(KeyCode k) const {
    for (const auto& s : pool)
      if (s.keycode == k) return true;
    return false;
  }

  void refresh_pool(const Op& op) {
    const XkbDescRec& map = *op.map;
    auto* desc = op.map.get();
    auto blank = x11::highest_blank_key(map);
    std::vector<Spare> kept;
    for (auto& s : pool) {
      bool has = x11::key_has_symbols(map, s.keycode);
      if (s.bound != NoSymbol) {
        // A new keymap (setxkbmap) wipes our bindings; someone else's binding evicts the key.
        if (!has) s.bound = NoSymbol;
        else if (XkbKeySymsPtr(desc, s.keycode)[0] != s.bound) continue;
      } else if (has || (blank && *blank == s.keycode)) {
        continue;
      }
      kept.push_back(s);
    }
    pool = std::move(kept);
    for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
      auto kc = static_cast<KeyCode>(k);
      if (x11::key_has_symbols(map, kc) || (blank && *blank == kc) || op.off_limits[k] || in_pool(kc)) continue;
      pool.push_back(Spare{kc});
    }
    auto now = Clock::now();
    bool unbound = false;
    for (auto& s : pool)
      if (s.bound != NoSymbol && now - s.last_used >= kUnbindAge) unbind(s), unbound = true;
    if (unbound) XSync(dpy, False);
  }

  Result<Op> begin() {
    Op op;
    op.map = x11::load_keymap(dpy);
    if (!op.map || !op.map->map) return fail("Failed to read the keyboard map");
    XkbStateRec state;
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return fail("Failed to read the keyboard state");
    op.group = state.group;
    op.locked = state.locked_mods;
    if (op.locked & LockMask) {
      XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
      op.caps_unlocked = true;
      op.locked &= ~LockMask;
    }
    char down[32];
    XQueryKeymap(dpy, down);
    for (int k = 0; k < 256; ++k) op.off_limits[k] = down[k / 8] & (1 << (k % 8));
    x11::release_held_modifiers(dpy, *op.map);

    refresh_pool(op);

    op.level3 = x11::modifier_mask_of(*op.map, XK_ISO_Level3_Shift);
    op.shift_key = modifier_key(op, XK_Shift_L, ShiftMask);
    if (!op.shift_key) op.shift_key = modifier_key(op, XK_Shift_R, ShiftMask);
    if (op.level3) op.level3_key = modifier_key(op, XK_ISO_Level3_Shift, op.level3);

    std::set<std::pair<KeyCode, unsigned>> avoid;
    for (const auto& chord : avoided) {
      auto name = x11::xkb_key_name(chord.code);
      if (!name) continue;
      if (KeyCode kc = x11::keycode_by_name(*op.map, *name)) avoid.insert({kc, x11::chord_mask(*op.map, chord.modifiers)});
    }

    std::vector<unsigned> levels{0};
    if (op.shift_key) levels.push_back(ShiftMask);
    if (op.level3_key) levels.push_back(op.level3);
    if (op.shift_key && op.level3_key) levels.push_back(ShiftMask | op.level3);
    const XkbDescRec& map = *op.map;
    for (unsigned mods : levels) {
      for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
        auto kc = static_cast<KeyCode>(k);
        if (op.off_limits[k] || in_pool(kc) || avoid.count({kc, mods})) continue;
        unsigned consumed = 0;
        KeySym ks = NoSymbol;
        unsigned st = XkbBuildCoreState(mods | op.locked, op.group);
        if (!XkbTranslateKeyCode(op.map.get(), kc, st, &consumed, &ks) || ks == NoSymbol) continue;
        char32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
        if (cp != 0) op.strokes.emplace(cp, Stroke{kc, mods});
      }
    }
    return op;
  }

  void end(const Op& op) {
    if (op.caps_unlocked) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    XSync(dpy, False);
  }

  void tap(const Op& op, Stroke s) {
    if (s.mods & ShiftMask) XTestFakeKeyEvent(dpy, op.shift_key, True, CurrentTime);
    if (op.level3 && (s.mods & op.level3)) XTestFakeKeyEvent(dpy, op.level3_key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
    drained = std::max(drained, Clock::now()) + kEventBudget;
    if (op.level3 && (s.mods & op.level3)) XTestFakeKeyEvent(dpy, op.level3_key, False, CurrentTime);
    if (s.mods & ShiftMask) XTestFakeKeyEvent(dpy, op.shift_key, False, CurrentTime);
  }

  Result<KeyCode> spare_for(KeySym ks) {
    for (auto& s : pool)
      if (s.bound == ks) return s.keycode;
    if (pool.empty()) return fail("No spare keycode left to type keysym 0x{:x}", ks);
    Spare* oldest = &pool.front();
    for (auto& s : pool)
      if (s.last_used < oldest->last_used) oldest = &s;
    auto age = Clock::now() - oldest->last_used;
    if (oldest->last_used != Clock::time_point{} && age < kRebindAge) std::this_thread::sleep_for(kRebindAge - age);
    bind(*oldest, ks);
    return oldest->keycode;
  }

  // The key that types `cp`: one of the layout's keys if it has one, else a spare keycode.
  Result<Stroke> stroke_for(const Op& op, char32_t cp) {
    char32_t lookup = cp == U'\n' ? U'\r' : cp;
    if (auto it = op.strokes.find(lookup); it != op.strokes.end()) return it->second;
    KeySym ks;
    if (cp == U'\n' || cp == U'\r') ks = XK_Return;
    else if (cp == U'\t') ks = XK_Tab;
    else if (cp == 0x08) ks = XK_BackSpace;
    else ks = xkb_utf32_to_keysym(static_cast<uint32_t>(cp));
    if (ks == NoSymbol || (cp < 0x20 && cp != U'\n' && cp != U'\r' && cp != U'\t' && cp != 0x08))
      return fail("Cannot type U+{:04X}", static_cast<std::uint32_t>(cp));
    auto kc = spare_for(ks);
    if (!kc) return tl::unexpected(kc.error());
    return Stroke{*kc, 0};
  }

  // Call after tapping the key.
  void touch(KeyCode kc) {
    for (auto& s : pool)
      if (s.keycode == kc) s.last_used = drained;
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
  return std::unique_ptr<X11Keyboard>(new X11Keyboard(std::move(impl)));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Keyboard::~X11Keyboard() = default;

void X11Keyboard::avoid(std::vector<KeyChord> chords) { impl_->avoided = std::move(chords); }

KeyOutcome X11Keyboard::type_text(std::string_view utf8) {
  Utf8Locale scoped(impl_->utf8);
  std::vector<char32_t> chars;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c;
    std::size_t n = std::mbrtoc32(&c, utf8.data() + i, utf8.size() - i, &state);
    if (n == 0) n = 1;  // an embedded NUL
    if (n > utf8.size() - i) return {0, Error{"Invalid UTF-8 in the text to type"}};
    chars.push_back(c);
    i += n;
  }
  if (chars.empty()) return {};
  auto op = impl_->begin();
  if (!op) return {0, op.error()};
  KeyOutcome out;
  for (char32_t c : chars) {
    auto stroke = impl_->stroke_for(*op, c);
    if (!stroke) {
      out.error = stroke.error();
      break;
    }
    impl_->tap(*op, *stroke);
    impl_->touch(stroke->keycode);
    ++out.done;
  }
  impl_->end(*op);
  if (out.error) lg.error("[inject] typing stopped after {} characters: {}", out.done, out.error->message);
  return out;
}

KeyOutcome X11Keyboard::press_backspace(std::size_t count) {
  if (count == 0) return {};
  auto op = impl_->begin();
  if (!op) return {0, op.error()};
  KeyOutcome out;
  auto stroke = impl_->stroke_for(*op, 0x08);
  if (!stroke) {
    out.error = stroke.error();
  } else {
    for (; out.done < count; ++out.done) impl_->tap(*op, *stroke);
    impl_->touch(stroke->keycode);
  }
  impl_->end(*op);
  return out;
}

std::optional<std::uint64_t> X11Keyboard::focused_window() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->dpy, &focus, &revert);
  return static_cast<std::uint64_t>(focus);
}

}  // namespace mirovane::platform
