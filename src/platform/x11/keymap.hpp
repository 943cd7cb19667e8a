// Keymap helpers shared by the X11 shortcut and typing layers (platform-internal: this
// header includes Xlib, so only platform .cpp files include it).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/key_chord.hpp"

namespace mirovane::platform::x11 {

struct KeymapRelease {
  void operator()(XkbDescPtr desc) const noexcept {
    if (desc) XkbFreeKeyboard(desc, 0, True);
  }
};
using Keymap = std::unique_ptr<XkbDescRec, KeymapRelease>;

// The server's current keymap (symbols, types and their names, modifier map, key names
// and aliases),
// fetched fresh: a cached one goes stale when the layout changes.
Keymap load_keymap(Display* dpy);

// The XKB name of the key at a W3C `code` position ("KeyA" -> "AC01"), none if unknown.
std::optional<std::string_view> xkb_key_name(std::string_view code);

// The keycode carrying that XKB key name (aliases followed); 0 when the keymap has none.
KeyCode keycode_by_name(const XkbDescRec& keymap, std::string_view name);

// The real modifier bits that keys producing `keysym` set (0 when no key does).
unsigned modifier_mask_of(const XkbDescRec& keymap, KeySym keysym);

// The core modifier mask of a chord under this keymap (Alt and Super looked up).
unsigned chord_mask(const XkbDescRec& keymap, unsigned chord_modifiers);

bool key_has_symbols(const XkbDescRec& keymap, KeyCode keycode);

// The highest keycode without any keysym: pressing it produces nothing, which the shortcut
// layer uses to stop a held key's auto-repeat. The typing layer never borrows it.
std::optional<KeyCode> highest_blank_key(const XkbDescRec& keymap);

}  // namespace mirovane::platform::x11
