/*
 * Pins the grammar that turns text such as "Ctrl+A" into a modifier mask and a key name, together
 * with the exact error texts. One table runs through shortcut_from_string, and each case either
 * names the key or the error. The other tests cover the rules around it: which texts mean the Fn
 * key, which keys have a macOS key code, and which shortcuts need the key listener.
 */
#include "dictation/shortcut.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace mirovane::dictation {
namespace {

namespace mod = platform::chord_modifier;

struct Case {
  std::string_view text;
  // Bits of platform::chord_modifier combined with or; not compared when the parse fails.
  unsigned modifiers;
  std::string_view key;    // empty: the parse fails
  std::string_view error;  // the failure's text
};

// GoogleTest prints a parameter through this operator, so a failing case shows its text instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.text << '"'; }

// Expected where the key is known but stands without a modifier and is neither an F-key nor a
// numpad key.
constexpr std::string_view kSingleKey =
    "Single-key shortcuts only allowed for F-keys and numpad keys. Add a modifier (Ctrl, Alt, Shift) for other keys.";

class ShortcutText : public testing::TestWithParam<Case> {};

TEST_P(ShortcutText, ParsesPerGrammar) {
  const auto& c = GetParam();
  auto parsed = shortcut_from_string(c.text);
  if (c.key.empty()) {
    ASSERT_FALSE(parsed) << "parsed as " << parsed->key;
    EXPECT_EQ(parsed.error().message, c.error);
  } else {
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
}

// Tokens are split at '+', trimmed and taken in any order; the last key wins, so "Ctrl+A+B" gives
// KeyB, and a repeated modifier counts once. Names are case sensitive, single letters are not, and
// a lone F is the letter. F-key numbers are read as numbers: F01 is F1, F013 is reported as F13,
// and 256 is already too large to count as an F-key. The first bad token decides the error, so
// "Foo+Ctrl+!" complains about Foo.
INSTANTIATE_TEST_SUITE_P(
    All, ShortcutText,
    testing::Values(
        Case{"Shift+A", mod::kShift, "KeyA", ""}, Case{"Ctrl + a", mod::kControl, "KeyA", ""},
        Case{"A+Ctrl", mod::kControl, "KeyA", ""}, Case{"Ctrl+A+B", mod::kControl, "KeyB", ""},
        Case{"Alt+Alt+X", mod::kAlt, "KeyX", ""},
        Case{"Ctrl+Alt+Shift+Super+Space", mod::kControl | mod::kAlt | mod::kShift | mod::kSuper, "Space", ""},
        Case{"Ctrl+Up", mod::kControl, "ArrowUp", ""}, Case{"Ctrl+Esc", mod::kControl, "Escape", ""},
        Case{"Alt+7", mod::kAlt, "Digit7", ""}, Case{"Super+Backspace", mod::kSuper, "Backspace", ""},
        // Unicode white space around tokens: tab, no-break space, ideographic space, U+2028.
        Case{"\tCtrl\u00A0+\u3000K\u2028", mod::kControl, "KeyK", ""},
        Case{"F5", 0, "F5", ""}, Case{"Numpad5", 0, "Numpad5", ""}, Case{"NumpadEnter", 0, "NumpadEnter", ""},
        Case{"F01", 0, "F1", ""}, Case{"Ctrl+F", mod::kControl, "KeyF", ""}, Case{"Shift+F12", mod::kShift, "F12", ""},
        Case{"Ctrl", 0, "", "No key specified in shortcut"},
        Case{"Ctrl+Shift", 0, "", "No key specified in shortcut"}, Case{"A", 0, "", kSingleKey},
        Case{"Space", 0, "", kSingleKey}, Case{"F", 0, "", kSingleKey},
        Case{"F0", 0, "", "Unsupported F-key: F0"}, Case{"F13", 0, "", "Unsupported F-key: F13"},
        Case{"Ctrl+F013", 0, "", "Unsupported F-key: F13"}, Case{"F255", 0, "", "Unsupported F-key: F255"},
        Case{"F256", 0, "", "Unknown key or modifier: 'F256'"}, Case{"F1a", 0, "", "Unknown key or modifier: 'F1a'"},
        Case{"f5", 0, "", "Unknown key or modifier: 'f5'"}, Case{"", 0, "", "Unknown key or modifier: ''"},
        Case{"Ctrl+", 0, "", "Unknown key or modifier: ''"}, Case{"Ctrl++", 0, "", "Unknown key or modifier: ''"},
        Case{"Ctrl+!", 0, "", "Unsupported key character: '!'"},
        Case{"Ctrl+é", 0, "", "Unsupported key character: 'é'"},
        Case{"ctrl+a", 0, "", "Unknown key or modifier: 'ctrl'"},
        Case{"Foo+Ctrl+!", 0, "", "Unknown key or modifier: 'Foo'"},
        Case{"Ctrl+Numpad10", 0, "", "Unknown key or modifier: 'Numpad10'"}),
    mirovane::test::numbered_by(&Case::text));

TEST(FnText, MatchesFnAndGlobeInAnyCaseWithoutTrimming) {
  for (auto text : {"fn", "FN", "Fn", "globe", "Globe", "GLOBE"}) EXPECT_TRUE(is_fn_key(text)) << text;
  for (auto text : {" fn", "fn ", "f", "globes", "F5", ""}) EXPECT_FALSE(is_fn_key(text)) << text;
}

TEST(FunctionKeys, MacosKeycodesAndTheKeyListenerRule) {
  EXPECT_EQ(fkey_to_macos_keycode("F1"), 122);
  EXPECT_EQ(fkey_to_macos_keycode("F12"), 111);
  // The key codes reach F20 although the shortcut grammar stops at F12; F21 and names that are no
  // F-key have none.
  EXPECT_EQ(fkey_to_macos_keycode("F20"), 90);
  EXPECT_EQ(fkey_to_macos_keycode("F21"), std::nullopt);
  EXPECT_EQ(fkey_to_macos_keycode("KeyA"), std::nullopt);

  EXPECT_TRUE(needs_key_listener("F5"));
  EXPECT_TRUE(needs_key_listener("globe"));
  // With a modifier an F-key is an ordinary registry chord, and a numpad key is one even alone.
  // Text that does not parse needs no listener either.
  EXPECT_FALSE(needs_key_listener("Shift+F5"));
  EXPECT_FALSE(needs_key_listener("Numpad5"));
  EXPECT_FALSE(needs_key_listener("Ctrl+"));
}

}  // namespace
}  // namespace mirovane::dictation
