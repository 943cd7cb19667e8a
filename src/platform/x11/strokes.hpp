// From text to key strokes on X11 (platform-internal: includes Xlib): UTF-8 decoded to
// scalars, the keysym each one needs, and the keys and modifiers of the layout that type
// it, read afresh for every operation since the user may switch layouts between two.
// Runs on the typing thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <locale.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/key_chord.hpp"
#include "platform/result.hpp"
#include "platform/x11/keymap.hpp"

namespace mirovane::platform::x11 {

struct SpareKey;

// A key to press with its modifiers; a spare key's level when it is one of ours.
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
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_;
};

// The scalars of `utf8`, none if it is not valid (decoded under the thread's locale).
std::optional<std::vector<char32_t>> decode(std::string_view utf8);

// The keysym that types `cp` when the layout has no key for it; NoSymbol when none may.
KeySym keysym_for(char32_t cp);

// What the keymap looks like for one operation.
struct Layout {
  Keymap map;
  int group = 0;
  unsigned locked = 0;
  // The modifiers the user holds: never pressed or released by us, so typed through the
  // keys and levels that give each character with them held.
  unsigned held = 0;
  bool caps_unlocked = false;
  std::array<bool, 256> off_limits{};  // keys held down: never typed with
  std::map<char32_t, Stroke> strokes;  // the layout's own keys
  unsigned level3 = 0;
  KeyCode shift_key = 0, level3_key = 0;
  // The modifiers selecting each level of a spare key, and the key type binding them.
  std::vector<unsigned> levels;
  int spare_type = XkbOneLevelIndex;
  // Spare keys get the Unicode keysym of every character, Latin-1 too, so that no key of
  // the layout has it, and a key of the layout types a character only where the first key
  // holding its keysym gives it too: for a receiver that finds the key again from the
  // keysym alone (the first key holding it) and reads that key with the held modifiers down.
  bool unicode_spares = false;

  // Whether the user holds a modifier no key can type text under (Control, Alt, Super...):
  // an application takes every key then for a command.
  bool held_in_the_way() const { return (held & ~(ShiftMask | level3)) != 0; }
  // Whether a spare key's level `l` is typed with the held modifiers down, and what it
  // presses for that.
  bool reachable(std::size_t l) const { return (held & ~levels[l]) == 0; }
  unsigned level_mods(std::size_t l) const { return levels[l] & ~held; }
};

// Reads the keymap, the group, the locked modifiers and the modifiers held, and unless a
// held one is in the way, unlocks CapsLock for the operation.
Result<Layout> read_layout(Display* dpy);

// The modifiers held down now (the user's: ours are never left down).
unsigned held_modifiers(Display* dpy);

// Finds the modifier keys and the spare keys' levels, then the layout's own strokes with
// the held modifiers down, leaving out the keys `is_spare` names and the combinations of
// `avoided` (as held and pressed together).
void find_strokes(Layout& layout, Atom four_level, const std::vector<KeyChord>& avoided,
                  const std::function<bool(KeyCode)>& is_spare);

// The layout's key for `cp`, if it has one.
const Stroke* layout_stroke(const Layout& layout, char32_t cp);

// The keysym a spare key binds to type `cp` under `layout`; NoSymbol when none may.
KeySym spare_keysym(const Layout& layout, char32_t cp);

// Presses and releases the stroke with its modifiers; answers the key presses sent.
unsigned press_stroke(Display* dpy, const Layout& layout, const Stroke& s);

// Locks CapsLock again if the operation unlocked it, and puts every request on the server.
void end_layout(Display* dpy, const Layout& layout);

}  // namespace mirovane::platform::x11
