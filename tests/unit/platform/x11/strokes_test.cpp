#include "platform/x11/strokes.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include "support/environment.hpp"
#include "support/x11_rig.hpp"

namespace mirovane::platform::x11 {
namespace {

struct Case {
  const char* layout;
  bool shift_held;
};

struct LayoutStrokes : testing::TestWithParam<Case> {
  test::Xvfb xvfb;
  void SetUp() override { test::set_layout(xvfb.display(), GetParam().layout); }
};

// A window that is handed each key back as a keysym and modifiers alone (Chromium through
// fcitx5) now and then takes the first key of the keymap holding that keysym and reads it
// with those modifiers: every key of the layout typing for it must come back as the
// character meant.
TEST_P(LayoutStrokes, KeysFoundAgainFromTheirKeysymTypeTheCharacterMeant) {
  std::optional<test::PhysicalKeyboard> person;
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  if (GetParam().shift_held) {
    person.emplace();
    person->down("LFSH");
    ASSERT_TRUE(test::wait_until([&] { return held_modifiers(dpy) == ShiftMask; }));
  }
  auto layout = read_layout(dpy);
  ASSERT_TRUE(layout) << layout.error().message;
  layout->unicode_spares = true;
  find_strokes(*layout, XInternAtom(dpy, "FOUR_LEVEL", True), {}, [](KeyCode) { return false; });
  ASSERT_FALSE(layout->strokes.empty());
  XkbDescPtr map = layout->map.get();
  for (const auto& [cp, stroke] : layout->strokes) {
    const unsigned st = XkbBuildCoreState(stroke.mods | layout->held | layout->locked, layout->group);
    unsigned consumed = 0;
    KeySym typed = NoSymbol, again = NoSymbol;
    ASSERT_TRUE(XkbTranslateKeyCode(map, stroke.keycode, st, &consumed, &typed));
    auto holds = [&](int k) {
      for (int g = 0; g < XkbKeyNumGroups(map, k); ++g)
        for (int l = 0; l < XkbKeyGroupWidth(map, k, g); ++l)
          if (XkbKeySymEntry(map, k, l, g) == typed) return true;
      return false;
    };
    int first = map->min_key_code;
    while (!holds(first)) ++first;
    XkbTranslateKeyCode(map, static_cast<KeyCode>(first), st, &consumed, &again);
    EXPECT_EQ(xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(again)), static_cast<std::uint32_t>(cp))
        << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " typed on key " << std::dec << int(stroke.keycode)
        << " comes back from key " << first << " as " << (again ? XKeysymToString(again) : "nothing");
  }
  layout->caps_unlocked = false;
  end_layout(dpy, *layout);
  if (person) person->up("LFSH");
  XCloseDisplay(dpy);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutStrokes,
                         testing::Values(Case{"us", false}, Case{"us", true}, Case{"de", false}, Case{"de", true},
                                         Case{"ru", false}, Case{"ru", true}),
                         [](const auto& info) {
                           return std::string(info.param.layout) + (info.param.shift_held ? "_shift_held" : "");
                         });

}  // namespace
}  // namespace mirovane::platform::x11
