/*
 * Reads shortcut texts such as Ctrl+Shift+a into a modifier mask and a key name, and tells which
 * texts call for the key listener instead. The parser cuts the text at the plus signs, trims each
 * piece and has it classified as a modifier, a key or an error; the first error ends the parse.
 * The same key names serve the numeric id, which rests on their position in a fixed table, and the
 * test for function keys.
 */
#include "dictation/shortcut.hpp"

#include <array>
#include <utility>

namespace mirovane::dictation {
namespace {

namespace mod = platform::chord_modifier;

// Decodes one UTF-8 scalar starting at s[i]; nothing for an invalid sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  // The high bits of the first byte give the sequence length and its low bits start the value. The
  // length is written only on success, so callers must check the result before using it.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (b < 0x80) {
    length = 1;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop inside the
  // view.
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    // Each further byte adds six bits: C3 A9 starts as 3, then 3 * 64 + 41 gives 233, which is é.
    cp = (cp << 6) | (c & 0x3F);
  }
  length = n;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t n;
    auto cp = decode_at(s, 0, n);
    // A byte that does not decode stops the trimming and stays in the token, to be refused by
    // classify.
    if (!cp || !is_white_space(*cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Walks back over continuation bytes, three at most, to where the last character starts.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t n;
    auto cp = decode_at(s, start, n);
    // The length check catches stray bytes: for a space followed by 0x80 the space decodes with
    // length 1, which does not reach the end, so nothing is removed.
    if (!cp || start + n != s.size() || !is_white_space(*cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  // Counts the bytes that begin a character, so é counts once although it has two bytes.
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

// A name as written and the key it gives; two names may share a key, as Up and ArrowUp do.
struct Named {
  std::string_view token;
  std::string_view key;
};

constexpr std::array kNamedKeys{
    Named{"Up", "ArrowUp"},       Named{"ArrowUp", "ArrowUp"},       Named{"Down", "ArrowDown"},
    Named{"ArrowDown", "ArrowDown"}, Named{"Left", "ArrowLeft"},     Named{"ArrowLeft", "ArrowLeft"},
    Named{"Right", "ArrowRight"}, Named{"ArrowRight", "ArrowRight"}, Named{"Tab", "Tab"},
    Named{"Esc", "Escape"},       Named{"Escape", "Escape"},         Named{"End", "End"},
    Named{"Home", "Home"},        Named{"Space", "Space"},           Named{"Enter", "Enter"},
    Named{"Delete", "Delete"},    Named{"PageUp", "PageUp"},         Named{"PageDown", "PageDown"},
    Named{"Backspace", "Backspace"}, Named{"NumpadAdd", "NumpadAdd"},
    Named{"NumpadSubtract", "NumpadSubtract"}, Named{"NumpadMultiply", "NumpadMultiply"},
    Named{"NumpadDivide", "NumpadDivide"}, Named{"NumpadDecimal", "NumpadDecimal"},
    Named{"NumpadEnter", "NumpadEnter"},
};

// Every key the parser can yield, in a fixed order: the position is the key's number.
const std::array<std::string, 72>& all_keys() {
  // Built on the first call; the language makes that initialisation safe between threads.
  static const auto keys = [] {
    std::array<std::string, 72> k;
    std::size_t i = 0;
    // Letters take positions 0 to 25, digits 26 to 35, F1 to F12 36 to 47, numpad digits 48 to 57
    // and the names below 58 to 71. The array size must grow with any addition, and a change of
    // order changes the ids.
    for (char c = 'A'; c <= 'Z'; ++c) k[i++] = std::string("Key") + c;
    for (char c = '0'; c <= '9'; ++c) k[i++] = std::string("Digit") + c;
    for (int f = 1; f <= 12; ++f) k[i++] = "F" + std::to_string(f);
    for (char c = '0'; c <= '9'; ++c) k[i++] = std::string("Numpad") + c;
    for (auto name : {"NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal",
                      "NumpadEnter", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Tab", "Escape",
                      "End", "Home"})
      k[i++] = name;
    return k;
  }();
  return keys;
}

// The parser yields only F1 to F12, so every function key it gives may stand alone.
bool allowed_alone(std::string_view key) {
  // NumpadEnter may stand alone, while Enter needs a modifier.
  return (key.size() >= 2 && key[0] == 'F' && key[1] >= '0' && key[1] <= '9') || key.substr(0, 6) == "Numpad";
}

// What one trimmed token means: a modifier bit, a key, or the parse error it causes.
struct Meaning {
  // classify fills one of the three: a modifier bit, a key or an error.
  unsigned modifier = 0;
  std::string key;
  std::optional<std::string> error;
};

Meaning classify(std::string_view token) {
  // Names match by exact case, so "ctrl" runs through all the tests and ends as an unknown key.
  if (token == "Alt") return {mod::kAlt};
  if (token == "Ctrl") return {mod::kControl};
  if (token == "Shift") return {mod::kShift};
  if (token == "Super") return {mod::kSuper};
  for (const auto& n : kNamedKeys)
    if (n.token == token) return {0, std::string(n.key)};
  if (token.size() == 7 && token.substr(0, 6) == "Numpad" && token[6] >= '0' && token[6] <= '9')
    return {0, std::string(token)};
  // A lone F is too short for this branch and is read as a letter further down.
  if (token.size() >= 2 && token[0] == 'F') {
    auto rest = token.substr(1);
    unsigned value = 0;
    bool number = true;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Keeps the value from overflowing and sets the message: F13 is an unsupported F-key, while
      // F300 no longer counts as a number and ends as an unknown key.
      if (value > 255) {
        number = false;
        break;
      }
    }
    if (number) {
      // The name is rebuilt from the number, so F05 gives F5.
      if (value >= 1 && value <= 12) return {0, "F" + std::to_string(value)};
      return {0, {}, fmt::format("Unsupported F-key: F{}", value)};
    }
  }
  // One character may be several bytes: é comes in here, fails the one-byte tests and is quoted
  // whole in the error.
  if (scalar_count(token) == 1) {
    char c = token[0];
    if (token.size() == 1 && c >= '0' && c <= '9') return {0, std::string("Digit") + c};
    // Either case of a letter gives the same key; Shift has to be written out.
    if (token.size() == 1 && c >= 'a' && c <= 'z') return {0, std::string("Key") + static_cast<char>(c - 'a' + 'A')};
    if (token.size() == 1 && c >= 'A' && c <= 'Z') return {0, std::string("Key") + c};
    return {0, {}, fmt::format("Unsupported key character: '{}'", token)};
  }
  return {0, {}, fmt::format("Unknown key or modifier: '{}'", token)};
}

}  // namespace

std::uint32_t Hotkey::id() const {
  const auto& keys = all_keys();
  // Numbers start at 1, leaving 0 for a key that is not in the table. KeyA is 1, F1 is 37 and Home
  // is 72, with the modifiers above the low 16 bits.
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) number = static_cast<std::uint32_t>(i + 1);
  return (modifiers << 16) | number;
}

Result<Hotkey> shortcut_from_string(std::string_view text) {
  Hotkey hotkey;
  std::size_t begin = 0;
  while (true) {
    // A plus sign is only a separator: "Ctrl++" yields empty tokens, which classify refuses, as it
    // does for an empty text.
    auto end = text.find('+', begin);
    auto token = trim(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    auto meaning = classify(token);
    if (meaning.error) return fail(std::move(*meaning.error));
    hotkey.modifiers |= meaning.modifier;
    // A later key replaces an earlier one, so "Ctrl+A+B" means Ctrl with B; a repeated modifier
    // changes nothing.
    if (!meaning.key.empty()) hotkey.key = std::move(meaning.key);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  // Reached by texts made of modifiers alone, such as "Ctrl+Shift".
  if (hotkey.key.empty()) return fail("No key specified in shortcut");
  if (hotkey.modifiers == 0 && !allowed_alone(hotkey.key))
    return fail(
        "Single-key shortcuts only allowed for F-keys and numpad keys. Add a modifier (Ctrl, Alt, Shift) for "
        "other keys.");
  return hotkey;
}

bool is_fn_key(std::string_view text) {
  // Only the first argument is folded, and only its ASCII letters, so the second must be given in
  // lower case. Nothing is trimmed: " fn" does not match.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return iequals(text, "fn") || iequals(text, "globe");
}

std::optional<std::uint16_t> fkey_to_macos_keycode(std::string_view key) {
  static constexpr std::uint16_t codes[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                            103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
  // The table is indexed by number minus one, so its 20 entries and this bound must change
  // together.
  for (int f = 1; f <= 20; ++f)
    if (key == "F" + std::to_string(f)) return codes[f - 1];
  return std::nullopt;
}

bool is_bare_function_key(const Hotkey& hotkey) {
  // Only the presence of a code counts here, not its value. Numpad1 alone has none, so it can be
  // registered like any chord.
  return hotkey.modifiers == 0 && fkey_to_macos_keycode(hotkey.key).has_value();
}

bool needs_key_listener(std::string_view text) {
  if (is_fn_key(text)) return true;
  auto parsed = shortcut_from_string(text);
  // A text that does not parse needs no listener, so restart_hotkey_listener reports success for
  // it.
  return parsed && is_bare_function_key(*parsed);
}

}  // namespace mirovane::dictation
