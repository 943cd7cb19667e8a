// The grammar of the dictation shortcut: its text ("Shift+A"), the parsed form, and which
// texts name keys that only the function-key listener (fkey_listener.hpp) could see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/key_chord.hpp"
#include "platform/result.hpp"

namespace mirovane::dictation {

// One key combination: modifiers (platform::chord_modifier bits) and exactly one key,
// named by its W3C `code` value ("KeyA", "Digit5", "ArrowUp", "F5", "NumpadAdd").
struct Hotkey {
  unsigned modifiers = 0;
  std::string key;
  bool operator==(const Hotkey&) const = default;

  // The modifier set in the upper 16 bits, the key's number in the lower 16.
  std::uint32_t id() const;
  platform::KeyChord chord() const { return {modifiers, key}; }
};

// Parses the shortcut grammar; the error text is one of the parser's five messages.
Result<Hotkey> shortcut_from_string(std::string_view text);

// "fn" or "globe", ASCII letters in any case, nothing trimmed.
bool is_fn_key(std::string_view text);

// The macOS virtual key code of F1 to F20, none for any other key.
std::optional<std::uint16_t> fkey_to_macos_keycode(std::string_view key);

// Parses, has no modifier, and its key is F1 to F20.
bool is_bare_function_key(const Hotkey& hotkey);

// Fn texts and bare function keys need the key listener and are never registered.
bool needs_key_listener(std::string_view text);

}  // namespace mirovane::dictation
