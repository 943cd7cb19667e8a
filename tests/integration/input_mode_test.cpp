// The shortcut pressed and released while an input method whose mode a lone Shift switches
// serves the focused window (IBus with its pinyin engine: Chinese and English): the mode
// is as it was afterwards, since no key of ours may switch it. Keys are held on the X
// server's own keyboard device; the window is the GTK 3 view with IBus's module loaded,
// and the mode is read from what typing "ni" and a space on that keyboard gives.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/x11/shortcuts.hpp"
#include "support/environment.hpp"
#include "support/receiving_apps.hpp"
#include "support/x11_rig.hpp"

namespace mirovane {
namespace {
using namespace mirovane::test;
using namespace std::chrono_literals;

bool run(const std::vector<std::string>& argv) {
  auto p = ChildProcess::spawn(argv);
  auto status = p.wait_for(kPatience);
  return status && *status == 0;
}

// What `argv` prints.
std::string output_of(const std::vector<std::string>& argv) {
  TempDir dir;
  auto p = ChildProcess::spawn(argv, {}, (dir.path() / "out").string());
  (void)p.wait_for(kPatience);
  std::ifstream in(dir.path() / "out");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Ibus {
 public:
  Ibus() : daemon_(ChildProcess::spawn({"ibus-daemon", "--xim", "--replace", "--panel=disable"})) {
    ready_ = wait_until([] { return run({"ibus", "list-engine"}); }, kPatience);
  }
  ~Ibus() { (void)run({"ibus", "exit"}); }
  bool ready() const { return ready_; }

 private:
  ChildProcess daemon_;
  bool ready_ = false;
};

TEST(InputMode, TheShortcutLeavesPinyinsModeAsItWas) {
  PrivateHome home;
  Xvfb xvfb;
  DbusSession bus;
  Ibus ibus;
  ASSERT_TRUE(ibus.ready());
  ScopedEnv env;
  env.set("GTK_IM_MODULE", "ibus");
  env.set("XMODIFIERS", "@im=ibus");
  auto app = ReceivingApp::start(AppKind::Gtk, 0ms);
  app->focus();
  // Setting the engine answers a failure even where it works: ask which one is set.
  ASSERT_TRUE(wait_until(
      [] {
        (void)run({"ibus", "engine", "libpinyin"});
        return output_of({"ibus", "engine"}) == "libpinyin\n";
      },
      kPatience));

  PhysicalKeyboard person;
  // Chinese: "ni" and a space commit a character, never the letters.
  auto pinyin_mode = [&] {
    app->clear();
    person.tap("AB06");
    person.tap("AD08");
    person.tap("SPCE");
    std::string got;
    wait_until([&] { return !(got = app->text()).empty(); }, kPatience);
    return got.find('n') == std::string::npos && !got.empty();
  };
  ASSERT_TRUE(pinyin_mode()) << "the engine was not in Chinese mode to begin with: \"" << app->text() << "\"";

  std::atomic<int> presses{0}, releases{0};
  auto shortcuts = platform::X11Shortcuts::start([&](const platform::KeyChord&, platform::KeyState s) {
    (s == platform::KeyState::Pressed ? presses : releases)++;
  });
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE((*shortcuts)->register_chord({platform::chord_modifier::kShift, "KeyA"}));
  person.down("LFSH");
  person.down("AC01");
  ASSERT_TRUE(wait_until([&] { return presses == 1; }, kPatience));
  person.up("AC01");
  person.up("LFSH");
  ASSERT_TRUE(wait_until([&] { return releases == 1; }, kPatience));

  EXPECT_TRUE(pinyin_mode()) << "the shortcut switched the engine's mode: \"" << app->text() << "\"";
}

}  // namespace
}  // namespace mirovane
