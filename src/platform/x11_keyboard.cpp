#include "platform/x11_keyboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cuchar>
#include <locale.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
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

const log::Logger keyboard_log{"mirovane_client_lib::injector"};

using Clock = std::chrono::steady_clock;

// Applications read the keymap when they handle an event, not when it was sent, and a
// receiver flooded with key events falls behind by more the longer the text: a spare key
// rebound before the receiver read its last event turns that event into the new character.
// So spare keys are bound for a whole passage at once (every spare key, every level the
// keymap offers), the passage is typed without remapping, and a key is rebound only once
// its last event is older than kSettle.
//
// "Read" is estimated, not seen: each key press we send (a modifier's too) is taken to
// cost the receiver kEventBudget after the ones before it, and kSettle counts from when a
// receiver that slow would get to the key. Measured under Xvfb on a loaded machine (load
// average 20 to 37) with a receiver spending 5 ms on each key event, a partial then a
// polish of about 250 scalars erasing it: the receiver read its last key up to 1.34 s
// after the last one was sent; with a 100 ms reuse age most such runs came out wrong.
// kSettle leaves room above that lag. Its cost is paid only where a passage needs more characters than the spare
// keys hold at once (18 keys of 4 levels, 72 characters, under Xvfb's us, de and ru).
constexpr auto kEventBudget = std::chrono::milliseconds(3);
constexpr auto kSettle = std::chrono::milliseconds(2000);
constexpr auto kUnbindAge = kSettle;
constexpr auto kLongestCloseWait = std::chrono::seconds(4);
constexpr std::size_t kMaxLevels = 4;

// A keycode without keysyms in the layout, bound by us to up to kMaxLevels characters.
struct SpareKey {
  KeyCode keycode;
  int width = 0;  // levels bound on the server; 0 while the key is blank
  std::array<KeySym, kMaxLevels> syms{};
  std::array<Clock::time_point, kMaxLevels> read_by{};  // when its last event was read, per level

  bool bound() const { return width > 0; }
  Clock::time_point last_read() const { return *std::max_element(read_by.begin(), read_by.end()); }
};

struct Stroke {
  KeyCode keycode;
  unsigned mods;  // ShiftMask and/or the Level3 mask
  SpareKey* spare = nullptr;
  std::size_t level = 0;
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

std::optional<std::vector<char32_t>> decode(std::string_view utf8) {
  std::vector<char32_t> chars;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c;
    std::size_t n = std::mbrtoc32(&c, utf8.data() + i, utf8.size() - i, &state);
    if (n == 0) n = 1;  // an embedded NUL
    if (n > utf8.size() - i) return std::nullopt;
    chars.push_back(c);
    i += n;
  }
  return chars;
}

// The keysym that types `cp` when the layout has no key for it; NoSymbol when none may.
// Beyond Latin-1 the Unicode keysym, never a legacy one: toolkits decode every Unicode
// keysym, but not every legacy one (GTK typed nothing for the per-mille sign's).
KeySym keysym_for(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp == 0x08) return XK_BackSpace;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return NoSymbol;
  if (cp < 0x100) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

// The spare keys of a closed keyboard, bound until they have settled. The server's spare
// keys are one resource of the whole process: the next keyboard opened on the same
// display (the next dictation) takes them over as they are, rather than finding every
// spare key still bound and none to type with. The closed keyboard unbinds them once
// settled only if nobody took them.
struct Handover {
  std::string display;
  std::vector<SpareKey> pool;
  Clock::time_point drained{};
  std::uint64_t id = 0;
};

struct Handovers {
  std::mutex m;
  std::vector<Handover> waiting;
  std::uint64_t next_id = 1;
};

// Never destroyed: a keyboard closing on the blocking pool may still use it while the
// process exits.
Handovers& handovers() {
  static auto* h = new Handovers;
  return *h;
}

}  // namespace

struct X11Keyboard::Impl {
  Display* dpy = nullptr;
  locale_t utf8 = nullptr;
  std::function<std::vector<KeyChord>()> avoided;
  std::vector<SpareKey> pool;
  std::vector<char32_t> upcoming;  // announced text not typed yet
  Clock::time_point drained{};     // when a receiver at kEventBudget per key catches up
  Atom four_level = None;

  // The state of one operation: what the keymap looks like right now.
  struct Op {
    x11::Keymap map;
    int group = 0;
    unsigned locked = 0;
    bool caps_unlocked = false;
    std::array<bool, 256> off_limits{};
    std::map<char32_t, Stroke> strokes;  // the layout's own keys
    unsigned level3 = 0;
    KeyCode shift_key = 0, level3_key = 0;
    // The modifiers selecting each level of a spare key, and the key type binding them.
    std::vector<unsigned> levels;
    int spare_type = XkbOneLevelIndex;
  };

  ~Impl() {
    if (dpy) {
      unbind_all();
      XCloseDisplay(dpy);
    }
    if (utf8) freelocale(utf8);
  }

  // Writes the bindings of `keys` (width 0: blank) to the server in as few requests as
  // the keymap allows: a request covers a range of keycodes, and keys between ours are
  // sent back as they are only when they are blank or ours, never a layout key.
  void write_keys(const Op& op, std::vector<SpareKey*> keys) {
    if (keys.empty()) return;
    XkbDescPtr desc = op.map.get();
    for (SpareKey* key : keys) {
      int k = key->keycode;
      KeySym* syms = XkbResizeKeySyms(desc, k, key->width);
      XkbSymMapRec& m = desc->map->key_sym_map[k];
      m.kt_index[0] = static_cast<unsigned char>(key->width > 0 ? op.spare_type : XkbOneLevelIndex);
      m.group_info = static_cast<unsigned char>(XkbSetNumGroups(0, key->width > 0 ? 1 : 0));
      m.width = static_cast<unsigned char>(std::max(key->width, 1));
      for (int i = 0; i < key->width; ++i) syms[i] = key->syms[static_cast<std::size_t>(i)];
    }
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->keycode < b->keycode; });
    auto sendable = [&](int k) { return in_pool(static_cast<KeyCode>(k)) || !x11::key_has_symbols(*op.map, static_cast<KeyCode>(k)); };
    std::size_t i = 0;
    while (i < keys.size()) {
      int first = keys[i]->keycode, last = first;
      std::size_t j = i + 1;
      for (; j < keys.size(); ++j) {
        bool joinable = true;
        for (int k = last + 1; k < keys[j]->keycode && joinable; ++k) joinable = sendable(k);
        if (!joinable) break;
        last = keys[j]->keycode;
      }
      XkbMapChangesRec changes{};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(first);
      changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
      XkbChangeMap(dpy, desc, &changes);
      i = j;
    }
  }

  void adopt_handover() {
    auto& h = handovers();
    std::scoped_lock l(h.m);
    auto it = std::find_if(h.waiting.begin(), h.waiting.end(), [&](const Handover& w) { return w.display == DisplayString(dpy); });
    if (it == h.waiting.end()) return;
    pool = std::move(it->pool);
    drained = it->drained;
    h.waiting.erase(it);
  }

  void unbind_all() {
    // Leftover bindings outlive the process and use up the spare keys of the next run.
    Clock::time_point last{};
    for (const auto& s : pool)
      if (s.bound()) last = std::max(last, s.last_read());
    if (last == Clock::time_point{}) return;
    auto& h = handovers();
    std::uint64_t id;
    {
      std::scoped_lock l(h.m);
      id = h.next_id++;
      h.waiting.push_back(Handover{DisplayString(dpy), pool, drained, id});
    }
    auto wait = std::min<Clock::duration>(last + kSettle - Clock::now(), kLongestCloseWait);
    if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    {
      std::scoped_lock l(h.m);
      auto it = std::find_if(h.waiting.begin(), h.waiting.end(), [&](const Handover& w) { return w.id == id; });
      if (it == h.waiting.end()) return;  // taken over by a newer keyboard
      h.waiting.erase(it);
    }
    Op op;
    op.map = x11::load_keymap(dpy);
    if (!op.map || !op.map->map) return;
    std::vector<SpareKey*> ours;
    for (auto& s : pool)
      if (s.bound() && still_ours(*op.map, s)) s.width = 0, ours.push_back(&s);
    write_keys(op, ours);
    XSync(dpy, False);
  }

  static bool still_ours(const XkbDescRec& map, const SpareKey& s) {
    auto* desc = const_cast<XkbDescPtr>(&map);
    if (XkbKeyNumGroups(desc, s.keycode) != 1 || XkbKeyGroupWidth(desc, s.keycode, 0) != s.width) return false;
    KeySym* syms = XkbKeySymsPtr(desc, s.keycode);
    for (int i = 0; i < s.width; ++i)
      if (syms[i] != s.syms[static_cast<std::size_t>(i)]) return false;
    return true;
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
    return std::any_of(pool.begin(), pool.end(), [&](const SpareKey& s) { return s.keycode == k; });
  }

  static bool needed_in(const SpareKey& s, std::span<const char32_t> ahead) {
    for (char32_t c : ahead)
      if (std::find(s.syms.begin(), s.syms.begin() + s.width, keysym_for(c)) != s.syms.begin() + s.width) return true;
    return false;
  }

  void refresh_pool(const Op& op, std::span<const char32_t> ahead) {
    const XkbDescRec& map = *op.map;
    auto blank = x11::highest_blank_key(map);
    std::vector<SpareKey> kept;
    for (auto& s : pool) {
      bool has = x11::key_has_symbols(map, s.keycode);
      if (s.bound()) {
        // A new keymap (setxkbmap) wipes our bindings; someone else's binding evicts the key.
        if (!has) s.width = 0, s.syms = {};
        else if (!still_ours(map, s)) continue;
      } else if (has || (blank && *blank == s.keycode)) {
        continue;
      }
      kept.push_back(s);
    }
    pool = std::move(kept);
    for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
      auto kc = static_cast<KeyCode>(k);
      if (x11::key_has_symbols(map, kc) || (blank && *blank == kc) || op.off_limits[k] || in_pool(kc)) continue;
      pool.push_back(SpareKey{kc});
    }
    auto now = Clock::now();
    std::vector<SpareKey*> stale;
    for (auto& s : pool)
      if (s.bound() && now - s.last_read() >= kUnbindAge && !needed_in(s, ahead)) s.width = 0, s.syms = {}, stale.push_back(&s);
    write_keys(op, stale);
  }

  int type_named(const Op& op, Atom name) const {
    if (name == None) return -1;
    for (int i = 0; i < op.map->map->num_types; ++i)
      if (op.map->map->types[i].name == name && op.map->map->types[i].num_levels == 4) return i;
    return -1;
  }

  Result<Op> begin(std::span<const char32_t> ahead) {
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

    refresh_pool(op, ahead);

    op.level3 = x11::modifier_mask_of(*op.map, XK_ISO_Level3_Shift);
    op.shift_key = modifier_key(op, XK_Shift_L, ShiftMask);
    if (!op.shift_key) op.shift_key = modifier_key(op, XK_Shift_R, ShiftMask);
    if (op.level3) op.level3_key = modifier_key(op, XK_ISO_Level3_Shift, op.level3);

    // Four characters per spare key where the keymap has a Level3 key, else two.
    int four = type_named(op, four_level);
    if (op.shift_key && op.level3_key && four >= 0) {
      op.levels = {0, ShiftMask, op.level3, ShiftMask | op.level3};
      op.spare_type = four;
    } else if (op.shift_key) {
      op.levels = {0, ShiftMask};
      op.spare_type = XkbTwoLevelIndex;
    } else {
      op.levels = {0};
    }

    std::set<std::pair<KeyCode, unsigned>> avoid;
    for (const auto& chord : avoided ? avoided() : std::vector<KeyChord>{}) {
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
    const bool shift = s.mods & ShiftMask, level3 = op.level3 && (s.mods & op.level3);
    if (shift) XTestFakeKeyEvent(dpy, op.shift_key, True, CurrentTime);
    if (level3) XTestFakeKeyEvent(dpy, op.level3_key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
    // The modifiers' presses are key events the receiver handles too.
    drained = std::max(drained, Clock::now()) + (1 + shift + level3) * kEventBudget;
    if (level3) XTestFakeKeyEvent(dpy, op.level3_key, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy, op.shift_key, False, CurrentTime);
    if (s.spare) s.spare->read_by[s.level] = drained;
  }

  const Stroke* layout_stroke(const Op& op, char32_t cp) const {
    auto it = op.strokes.find(cp == U'\n' ? U'\r' : cp);
    return it == op.strokes.end() ? nullptr : &it->second;
  }

  std::optional<Stroke> bound_stroke(const Op& op, KeySym ks) {
    for (auto& s : pool)
      for (std::size_t l = 0; l < op.levels.size() && l < static_cast<std::size_t>(s.width); ++l)
        if (s.syms[l] == ks) return Stroke{s.keycode, op.levels[l], &s, l};
    return std::nullopt;
  }

  // Binds the characters of `ahead` (the text from the character to type now on) that
  // need spare keys, as many as the spare keys hold, in one change of the keymap. Keys
  // holding characters of that stretch stay; the others are rebound once settled.
  Result<void> bind_ahead(const Op& op, std::span<const char32_t> ahead) {
    struct Slot {
      SpareKey* key;
      std::size_t level;
    };
    std::vector<Slot> slots;
    for (auto& s : pool)
      for (std::size_t l = 0; l < op.levels.size(); ++l) slots.push_back({&s, l});
    if (slots.empty()) return fail("No spare keycode left to type keysym 0x{:x}", keysym_for(ahead.front()));

    std::vector<KeySym> stretch;
    for (char32_t c : ahead) {
      if (layout_stroke(op, c)) continue;
      KeySym ks = keysym_for(c);
      if (ks == NoSymbol || std::find(stretch.begin(), stretch.end(), ks) != stretch.end()) continue;
      if (stretch.size() == slots.size()) break;
      stretch.push_back(ks);
    }
    std::vector<KeySym> wanted;
    for (KeySym ks : stretch)
      if (!bound_stroke(op, ks)) wanted.push_back(ks);
    auto holds_stretch = [&](const Slot& s) {
      return static_cast<int>(s.level) < s.key->width &&
             std::find(stretch.begin(), stretch.end(), s.key->syms[s.level]) != stretch.end();
    };
    std::erase_if(slots, holds_stretch);
    std::stable_sort(slots.begin(), slots.end(),
                     [](const Slot& a, const Slot& b) { return a.key->read_by[a.level] < b.key->read_by[b.level]; });
    slots.resize(std::min(slots.size(), wanted.size()));

    Clock::time_point settled{};
    for (const auto& s : slots)
      if (s.key->read_by[s.level] != Clock::time_point{}) settled = std::max(settled, s.key->read_by[s.level] + kSettle);
    if (auto wait = settled - Clock::now(); wait > Clock::duration::zero()) {
      keyboard_log.debug("[inject] waiting {} ms for {} spare keys to settle",
               std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), slots.size());
      std::this_thread::sleep_for(wait);
    }
    std::vector<SpareKey*> changed;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      SpareKey& key = *slots[i].key;
      if (key.width != static_cast<int>(op.levels.size())) {
        for (std::size_t l = static_cast<std::size_t>(std::max(key.width, 0)); l < kMaxLevels; ++l) key.syms[l] = NoSymbol;
        key.width = static_cast<int>(op.levels.size());
      }
      key.syms[slots[i].level] = wanted[i];
      if (std::find(changed.begin(), changed.end(), &key) == changed.end()) changed.push_back(&key);
    }
    write_keys(op, changed);
    keyboard_log.debug("[inject] bound {} characters on {} of {} spare keys",
                       slots.size(), changed.size(), pool.size());
    return {};
  }

  // The key that types ahead[0]: one of the layout's keys if it has one, else a spare key.
  Result<Stroke> stroke_for(const Op& op, std::span<const char32_t> ahead) {
    char32_t cp = ahead.front();
    if (const Stroke* s = layout_stroke(op, cp)) return *s;
    KeySym ks = keysym_for(cp);
    if (ks == NoSymbol) return fail("Cannot type U+{:04X}", static_cast<std::uint32_t>(cp));
    if (auto s = bound_stroke(op, ks)) return *s;
    if (auto bound = bind_ahead(op, ahead); !bound) return tl::unexpected(bound.error());
    if (auto s = bound_stroke(op, ks)) return *s;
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
  impl->adopt_handover();
  return std::unique_ptr<X11Keyboard>(new X11Keyboard(std::move(impl)));
}

X11Keyboard::X11Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Keyboard::~X11Keyboard() = default;

void X11Keyboard::avoid(std::function<std::vector<KeyChord>()> chords) { impl_->avoided = std::move(chords); }

void X11Keyboard::expect_text(std::string_view utf8) {
  Utf8Locale scoped(impl_->utf8);
  impl_->upcoming = decode(utf8).value_or(std::vector<char32_t>{});
}

KeyOutcome X11Keyboard::type_text(std::string_view utf8) {
  Utf8Locale scoped(impl_->utf8);
  auto decoded = decode(utf8);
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
  auto op = impl_->begin(ahead);
  if (!op) return {0, op.error()};
  KeyOutcome out;
  for (; out.done < count; ++out.done) {
    auto stroke = impl_->stroke_for(*op, std::span<const char32_t>(ahead).subspan(out.done));
    if (!stroke) {
      out.error = stroke.error();
      break;
    }
    impl_->tap(*op, *stroke);
  }
  impl_->end(*op);
  if (out.error) keyboard_log.error("[inject] typing stopped after {} characters: {}", out.done, out.error->message);
  return out;
}

KeyOutcome X11Keyboard::press_backspace(std::size_t count) {
  if (count == 0) return {};
  const char32_t backspace[] = {0x08};
  auto op = impl_->begin(backspace);
  if (!op) return {0, op.error()};
  KeyOutcome out;
  auto stroke = impl_->stroke_for(*op, backspace);
  if (!stroke) {
    out.error = stroke.error();
  } else {
    for (; out.done < count; ++out.done) impl_->tap(*op, *stroke);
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
