#include "platform/x11/strokes.hpp"

#include <cuchar>
#include <map>
#include <set>

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace mirovane::platform::x11 {
namespace {

KeyCode modifier_key(const Layout& layout, KeySym ks, unsigned mask) {
  auto* desc = layout.map.get();
  for (int k = desc->min_key_code; k <= desc->max_key_code; ++k) {
    if (layout.off_limits[k] || !(desc->map->modmap[k] & mask)) continue;
    if (XkbKeyNumSyms(desc, k) > 0 && XkbKeySymsPtr(desc, k)[0] == ks) return static_cast<KeyCode>(k);
  }
  return 0;
}

int type_named(const Layout& layout, Atom name) {
  if (name == None) return -1;
  for (int i = 0; i < layout.map->map->num_types; ++i)
    if (layout.map->map->types[i].name == name && layout.map->map->types[i].num_levels == 4) return i;
  return -1;
}

// For each keysym of the keymap, the first key holding it at any group and level, as a
// program that has the keysym alone finds a key for it.
std::map<KeySym, KeyCode> first_holders(XkbDescPtr map) {
  std::map<KeySym, KeyCode> first;
  for (int k = map->min_key_code; k <= map->max_key_code; ++k)
    for (int g = 0; g < XkbKeyNumGroups(map, k); ++g)
      for (int l = 0; l < XkbKeyGroupWidth(map, k, g); ++l)
        first.try_emplace(XkbKeySymEntry(map, k, l, g), static_cast<KeyCode>(k));
  return first;
}

}  // namespace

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

Result<Layout> read_layout(Display* dpy) {
  Layout layout;
  layout.map = load_keymap(dpy);
  if (!layout.map || !layout.map->map) return fail("Failed to read the keyboard map");
  XkbStateRec state;
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return fail("Failed to read the keyboard state");
  layout.group = state.group;
  layout.locked = state.locked_mods;
  layout.held = state.base_mods & ~LockMask;
  layout.level3 = modifier_mask_of(*layout.map, XK_ISO_Level3_Shift);
  if (layout.held_in_the_way()) return layout;
  if (layout.locked & LockMask) {
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    layout.caps_unlocked = true;
    layout.locked &= ~LockMask;
  }
  char down[32];
  XQueryKeymap(dpy, down);
  for (int k = 0; k < 256; ++k) layout.off_limits[k] = down[k / 8] & (1 << (k % 8));
  return layout;
}

unsigned held_modifiers(Display* dpy) {
  XkbStateRec state;
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return 0;
  return state.base_mods & ~LockMask;
}

void find_strokes(Layout& layout, Atom four_level, const std::vector<KeyChord>& avoided,
                  const std::function<bool(KeyCode)>& is_spare) {
  // The right Shift where there is one: shortcuts are mostly held with the left, and a
  // press of ours on the very key a person presses at that moment would end theirs.
  layout.shift_key = modifier_key(layout, XK_Shift_R, ShiftMask);
  if (!layout.shift_key) layout.shift_key = modifier_key(layout, XK_Shift_L, ShiftMask);
  if (layout.level3) layout.level3_key = modifier_key(layout, XK_ISO_Level3_Shift, layout.level3);

  // Four characters per spare key where the keymap has a Level3 key, else two.
  int four = type_named(layout, four_level);
  if (layout.shift_key && layout.level3_key && four >= 0) {
    layout.levels = {0, ShiftMask, layout.level3, ShiftMask | layout.level3};
    layout.spare_type = four;
  } else if (layout.shift_key) {
    layout.levels = {0, ShiftMask};
    layout.spare_type = XkbTwoLevelIndex;
  } else {
    layout.levels = {0};
  }

  std::set<std::pair<KeyCode, unsigned>> avoid;
  for (const auto& chord : avoided) {
    auto name = xkb_key_name(chord.code);
    if (!name) continue;
    if (KeyCode kc = keycode_by_name(*layout.map, *name)) avoid.insert({kc, chord_mask(*layout.map, chord.modifiers)});
  }

  std::vector<unsigned> levels{0};
  if (layout.shift_key) levels.push_back(ShiftMask);
  if (layout.level3_key) levels.push_back(layout.level3);
  if (layout.shift_key && layout.level3_key) levels.push_back(ShiftMask | layout.level3);
  const XkbDescRec& map = *layout.map;
  const auto first_holder = layout.unicode_spares ? first_holders(layout.map.get()) : std::map<KeySym, KeyCode>{};
  for (unsigned mods : levels) {
    if (mods & layout.held) continue;  // held already: never pressed again
    for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
      auto kc = static_cast<KeyCode>(k);
      if (layout.off_limits[k] || is_spare(kc) || avoid.count({kc, mods | layout.held})) continue;
      unsigned consumed = 0;
      KeySym ks = NoSymbol;
      unsigned st = XkbBuildCoreState(mods | layout.held | layout.locked, layout.group);
      if (!XkbTranslateKeyCode(layout.map.get(), kc, st, &consumed, &ks) || ks == NoSymbol) continue;
      if (layout.unicode_spares) {
        // Where the window reads the first key holding the keysym instead, that key must
        // give it too: under Shift, the keypad's Delete key holds KP_Decimal on its
        // NumLock level only, and a "." typed on the key holding it on both came back a Delete.
        const auto first = first_holder.find(ks);
        KeySym again = NoSymbol;
        if (first == first_holder.end()) continue;
        if (first->second != kc &&
            (!XkbTranslateKeyCode(layout.map.get(), first->second, st, &consumed, &again) || again != ks))
          continue;
      }
      char32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
      if (cp != 0) layout.strokes.emplace(cp, Stroke{kc, mods});
    }
  }
}

const Stroke* layout_stroke(const Layout& layout, char32_t cp) {
  auto it = layout.strokes.find(cp == U'\n' ? U'\r' : cp);
  return it == layout.strokes.end() ? nullptr : &it->second;
}

KeySym spare_keysym(const Layout& layout, char32_t cp) {
  const KeySym ks = keysym_for(cp);
  if (layout.unicode_spares && ks == cp && cp >= 0x20) return static_cast<KeySym>(0x01000000 | cp);
  return ks;
}

unsigned press_stroke(Display* dpy, const Layout& layout, const Stroke& s) {
  const bool shift = s.mods & ShiftMask, level3 = layout.level3 && (s.mods & layout.level3);
  if (shift) XTestFakeKeyEvent(dpy, layout.shift_key, True, CurrentTime);
  if (level3) XTestFakeKeyEvent(dpy, layout.level3_key, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, True, CurrentTime);
  XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
  if (level3) XTestFakeKeyEvent(dpy, layout.level3_key, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, layout.shift_key, False, CurrentTime);
  // The modifiers' presses are key events the receiver handles too.
  return 1 + shift + level3;
}

void end_layout(Display* dpy, const Layout& layout) {
  if (layout.caps_unlocked) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
  XSync(dpy, False);
}

}  // namespace mirovane::platform::x11
