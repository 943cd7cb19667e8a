// A key combination as the desktop shortcut and typing layers see it: modifiers plus one
// key named by its physical position (a W3C UI Events `code` value such as "KeyA",
// "Digit5", "F5", "NumpadAdd"), so a chord means the same key under every layout.
#pragma once

#include <string>

namespace mirovane::platform {

namespace chord_modifier {
inline constexpr unsigned kShift = 1;
inline constexpr unsigned kControl = 2;
inline constexpr unsigned kAlt = 4;
inline constexpr unsigned kSuper = 8;
}  // namespace chord_modifier

struct KeyChord {
  unsigned modifiers = 0;  // chord_modifier bits
  std::string code;
  bool operator==(const KeyChord&) const = default;
};

// "Ctrl+Shift+KeyA": for error texts and logs.
inline std::string describe(const KeyChord& chord) {
  std::string out;
  if (chord.modifiers & chord_modifier::kControl) out += "Ctrl+";
  if (chord.modifiers & chord_modifier::kAlt) out += "Alt+";
  if (chord.modifiers & chord_modifier::kShift) out += "Shift+";
  if (chord.modifiers & chord_modifier::kSuper) out += "Super+";
  return out + chord.code;
}

}  // namespace mirovane::platform
