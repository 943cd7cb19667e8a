/*
 * Asks the X server for its keyboard description through XKB and answers questions about it: which
 * keycode sits at a physical position, which modifier bits a keysym or chord stands for, and which
 * keycodes carry no symbols. Only load_keymap talks to the server; the lookups read the
 * description it returned, so they show the keymap as it was then. A position code goes through
 * xkb_key_name first, and the name it yields can then be found by keycode_by_name.
 */
#include "platform/x11/keymap.hpp"

#include <array>
#include <cstring>

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mirovane::platform::x11 {
namespace {

struct CodeName {
  std::string_view code;
  std::string_view name;
};

// Pairs go by place on the keyboard, not by the letter printed there: KeyQ is AD01 even where the
// layout types another letter on that key.
constexpr std::array kPositions{
    CodeName{"KeyQ", "AD01"}, CodeName{"KeyW", "AD02"}, CodeName{"KeyE", "AD03"}, CodeName{"KeyR", "AD04"},
    CodeName{"KeyT", "AD05"}, CodeName{"KeyY", "AD06"}, CodeName{"KeyU", "AD07"}, CodeName{"KeyI", "AD08"},
    CodeName{"KeyO", "AD09"}, CodeName{"KeyP", "AD10"}, CodeName{"KeyA", "AC01"}, CodeName{"KeyS", "AC02"},
    CodeName{"KeyD", "AC03"}, CodeName{"KeyF", "AC04"}, CodeName{"KeyG", "AC05"}, CodeName{"KeyH", "AC06"},
    CodeName{"KeyJ", "AC07"}, CodeName{"KeyK", "AC08"}, CodeName{"KeyL", "AC09"}, CodeName{"KeyZ", "AB01"},
    CodeName{"KeyX", "AB02"}, CodeName{"KeyC", "AB03"}, CodeName{"KeyV", "AB04"}, CodeName{"KeyB", "AB05"},
    CodeName{"KeyN", "AB06"}, CodeName{"KeyM", "AB07"}, CodeName{"Digit1", "AE01"}, CodeName{"Digit2", "AE02"},
    CodeName{"Digit3", "AE03"}, CodeName{"Digit4", "AE04"}, CodeName{"Digit5", "AE05"}, CodeName{"Digit6", "AE06"},
    CodeName{"Digit7", "AE07"}, CodeName{"Digit8", "AE08"}, CodeName{"Digit9", "AE09"}, CodeName{"Digit0", "AE10"},
    CodeName{"F1", "FK01"},   CodeName{"F2", "FK02"},   CodeName{"F3", "FK03"},   CodeName{"F4", "FK04"},
    CodeName{"F5", "FK05"},   CodeName{"F6", "FK06"},   CodeName{"F7", "FK07"},   CodeName{"F8", "FK08"},
    CodeName{"F9", "FK09"},   CodeName{"F10", "FK10"},  CodeName{"F11", "FK11"},  CodeName{"F12", "FK12"},
    CodeName{"ArrowUp", "UP"}, CodeName{"ArrowDown", "DOWN"}, CodeName{"ArrowLeft", "LEFT"},
    CodeName{"ArrowRight", "RGHT"}, CodeName{"Tab", "TAB"}, CodeName{"Escape", "ESC"}, CodeName{"End", "END"},
    CodeName{"Home", "HOME"}, CodeName{"Space", "SPCE"}, CodeName{"Enter", "RTRN"}, CodeName{"Delete", "DELE"},
    CodeName{"PageUp", "PGUP"}, CodeName{"PageDown", "PGDN"}, CodeName{"Backspace", "BKSP"},
    CodeName{"Numpad0", "KP0"}, CodeName{"Numpad1", "KP1"}, CodeName{"Numpad2", "KP2"}, CodeName{"Numpad3", "KP3"},
    CodeName{"Numpad4", "KP4"}, CodeName{"Numpad5", "KP5"}, CodeName{"Numpad6", "KP6"}, CodeName{"Numpad7", "KP7"},
    CodeName{"Numpad8", "KP8"}, CodeName{"Numpad9", "KP9"}, CodeName{"NumpadAdd", "KPAD"},
    CodeName{"NumpadSubtract", "KPSU"}, CodeName{"NumpadMultiply", "KPMU"}, CodeName{"NumpadDivide", "KPDV"},
    CodeName{"NumpadDecimal", "KPDL"}, CodeName{"NumpadEnter", "KPEN"},
};

// An XKB key name has four bytes and no terminator when it fills them: AD01 uses all four, UP ends
// at its first zero. The length is therefore bounded before comparing.
bool same_name(const char (&xkb)[XkbKeyNameLength], std::string_view name) {
  std::size_t len = strnlen(xkb, XkbKeyNameLength);
  return std::string_view(xkb, len) == name;
}

}  // namespace

// Null when the server returns no map. The names come by a second request, which is why
// keycode_by_name checks for them before reading.
Keymap load_keymap(Display* dpy) {
  Keymap map(XkbGetMap(dpy, XkbKeySymsMask | XkbKeyTypesMask | XkbModifierMapMask, XkbUseCoreKbd));
  if (map) XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask | XkbKeyTypeNamesMask, map.get());
  return map;
}

std::optional<std::string_view> xkb_key_name(std::string_view code) {
  for (const auto& p : kPositions)
    if (p.code == code) return p.name;
  return std::nullopt;
}

// Returns 0 when the name is unknown, which no X key uses since keycodes start at 8.
KeyCode keycode_by_name(const XkbDescRec& keymap, std::string_view name) {
  if (!keymap.names || !keymap.names->keys) return 0;
  // The counter is an int because an eight-bit KeyCode would wrap from 255 to 0 and never get past
  // a max_key_code of 255.
  for (int k = keymap.min_key_code; k <= keymap.max_key_code; ++k)
    if (same_name(keymap.names->keys[k].name, name)) return static_cast<KeyCode>(k);
  // Real names win over aliases; an alias restarts the search with the name it stands for.
  for (int i = 0; i < keymap.names->num_key_aliases; ++i) {
    const auto& alias = keymap.names->key_aliases[i];
    if (std::string_view(alias.alias, strnlen(alias.alias, XkbKeyNameLength)) == name)
      return keycode_by_name(keymap, std::string_view(alias.real, strnlen(alias.real, XkbKeyNameLength)));
  }
  return 0;
}

// Collects the modifier bits of every key that has the keysym in any group or level. The result is
// 0 when no key has it, or when those keys are bound to no modifier.
unsigned modifier_mask_of(const XkbDescRec& keymap, KeySym keysym) {
  unsigned mask = 0;
  auto* desc = const_cast<XkbDescPtr>(&keymap);
  for (int k = keymap.min_key_code; k <= keymap.max_key_code; ++k) {
    int n = XkbKeyNumSyms(desc, k);
    KeySym* syms = XkbKeySymsPtr(desc, k);
    for (int i = 0; i < n; ++i)
      if (syms[i] == keysym) mask |= keymap.map->modmap[k];
  }
  return mask;
}

// Shift and Control have fixed bits in the core protocol, while Alt and Super are looked up in the
// keymap. Shift with Alt, where Alt sits on Mod1, gives 0x1 | 0x8 = 0x9.
unsigned chord_mask(const XkbDescRec& keymap, unsigned chord_modifiers) {
  unsigned mask = 0;
  if (chord_modifiers & chord_modifier::kShift) mask |= ShiftMask;
  if (chord_modifiers & chord_modifier::kControl) mask |= ControlMask;
  if (chord_modifiers & chord_modifier::kAlt) {
    unsigned alt = modifier_mask_of(keymap, XK_Alt_L) | modifier_mask_of(keymap, XK_Alt_R);
    // Mod1 is the customary place of Alt, used when neither Alt keysym is bound to a modifier.
    mask |= alt ? alt : Mod1Mask;
  }
  if (chord_modifiers & chord_modifier::kSuper) {
    unsigned super = modifier_mask_of(keymap, XK_Super_L) | modifier_mask_of(keymap, XK_Super_R);
    mask |= super ? super : Mod4Mask;
  }
  return mask;
}

// A key can have room for symbols and still be blank, so each entry is compared with NoSymbol; a
// key with no entries is blank too.
bool key_has_symbols(const XkbDescRec& keymap, KeyCode keycode) {
  auto* desc = const_cast<XkbDescPtr>(&keymap);
  int n = XkbKeyNumSyms(desc, keycode);
  KeySym* syms = XkbKeySymsPtr(desc, keycode);
  for (int i = 0; i < n; ++i)
    if (syms[i] != NoSymbol) return true;
  return false;
}

// Searches downwards: if 255 has symbols and 254 has none, the answer is 254. Empty when every key
// has a symbol.
std::optional<KeyCode> highest_blank_key(const XkbDescRec& keymap) {
  for (int k = keymap.max_key_code; k >= keymap.min_key_code; --k)
    if (!key_has_symbols(keymap, static_cast<KeyCode>(k))) return static_cast<KeyCode>(k);
  return std::nullopt;
}

}  // namespace mirovane::platform::x11
