/*
 * Exercises the commands that move, arm and disarm the dictation shortcut, using a recording
 * registry and an injected store function. The fixture's shortcut text, registry and store are
 * handed to the command, and the tests then read back the order of registry calls, the text still
 * held and what was stored. Those calls show the sequence set_shortcut keeps: the old chord is
 * unregistered, the new one registered, the text stored, and a failure on the way undoes the steps
 * already taken. The remaining tests cover the Fn detection flag and the handler that picks a
 * callback.
 */
#include "dictation/hotkey_commands.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/environment.hpp"

namespace mirovane::dictation {
namespace {

// Records what the commands ask of the registry; refuses the chords it is told to.
class RecordingRegistry final : public ShortcutRegistry {
 public:
  Result<void> register_hotkey(const Hotkey& h) override {
    // Both kinds of call share one list, so a test can compare their order. The entry is made
    // before the refusal below, so a refused chord still leaves its "+" behind.
    calls.push_back("+" + h.chord().code);
    if (h.key == refuse) return fail("HotKey already registered: {}", h.key);
    return {};
  }
  Result<void> unregister_hotkey(const Hotkey& h) override {
    calls.push_back("-" + h.chord().code);
    return {};
  }
  std::vector<std::string> calls;
  // Compared with the parsed key name, such as KeyB; left empty it refuses none of the chords used
  // here.
  std::string refuse;
};

struct HotkeyCommands : testing::Test {
  Locked<std::string> shortcut{std::string("Shift+A")};
  RecordingRegistry registry;
  std::vector<std::string> stored;
  StoreShortcut store = [this](const std::string& s) -> Result<void> {
    stored.push_back(s);
    return {};
  };
};

TEST_F(HotkeyCommands, SetShortcutMovesTheRegistrationAndStoresTheText) {
  ASSERT_TRUE(set_shortcut(shortcut, registry, store, "Ctrl+Space"));
  EXPECT_EQ(registry.calls, (std::vector<std::string>{"-KeyA", "+Space"}));
  EXPECT_EQ(*shortcut.lock(), "Ctrl+Space");
  EXPECT_EQ(stored, std::vector<std::string>{"Ctrl+Space"});
}

TEST_F(HotkeyCommands, RefusedShortcutAnswersItsErrorAndReArmsThePreviousOne) {
  struct Refusal {
    std::string text, error;
  };
  registry.refuse = "KeyB";
  for (const auto& r : {Refusal{"Fn", "FKeyListener not supported on this platform"},
                        Refusal{"F5", "FKeyListener not supported on this platform"},
                        Refusal{"Ctrl+", "Unknown key or modifier: ''"},
                        Refusal{"Ctrl+B", "HotKey already registered: KeyB"}}) {
    // A refused shortcut leaves Shift+A in place, so each round starts from the same state;
    // clearing keeps the last round's calls out of front() and back().
    registry.calls.clear();
    auto answer = set_shortcut(shortcut, registry, store, r.text);
    ASSERT_FALSE(answer) << r.text;
    EXPECT_EQ(answer.error().message, r.error);
    // Just the two ends are compared because the middle differs: for Ctrl+B the refused +KeyB lies
    // between them.
    EXPECT_EQ(registry.calls.front(), "-KeyA") << r.text;
    EXPECT_EQ(registry.calls.back(), "+KeyA") << r.text;
  }
  EXPECT_EQ(*shortcut.lock(), "Shift+A");
  EXPECT_TRUE(stored.empty());
}

TEST_F(HotkeyCommands, PoisonedShortcutWarnsOnReadAndFailsTheStore) {
  // The poisoned lock is met twice. Reading the old shortcut recovers its value with a warning, so
  // KeyA can still be unregistered; writing the new one fails, which takes KeyB back out and
  // registers KeyA again.
  shortcut.poison();
  log::set_filter("warn");
  log::Capture capture;
  auto answer = set_shortcut(shortcut, registry, store, "Ctrl+B");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "poisoned lock: another task failed inside");
  EXPECT_EQ(capture.count("Recovering from poisoned Mutex: poisoned lock: another task failed inside"), 1u);
  EXPECT_EQ(registry.calls, (std::vector<std::string>{"-KeyA", "+KeyB", "-KeyB", "+KeyA"}));
  EXPECT_TRUE(stored.empty());
  log::set_filter("error");
}

TEST_F(HotkeyCommands, AShortcutTheFileCannotKeepIsRefusedAndThePreviousOneStays) {
  StoreShortcut full_disk = [](const std::string&) -> Result<void> {
    return fail("Store save error: cannot write settings.json: No space left on device");
  };
  auto answer = set_shortcut(shortcut, registry, full_disk, "Ctrl+B");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Store save error: cannot write settings.json: No space left on device");
  EXPECT_EQ(registry.calls, (std::vector<std::string>{"-KeyA", "+KeyB", "-KeyB", "+KeyA"}));
  EXPECT_EQ(*shortcut.lock(), "Shift+A");
}

TEST_F(HotkeyCommands, FromAnUnparsableOrFnShortcutNothingIsUnregistered) {
  *shortcut.lock() = "globe";
  // The old text "globe" is no registry chord, so no "-" entry comes before the new registration.
  ASSERT_TRUE(set_shortcut(shortcut, registry, store, "Alt+Z"));
  EXPECT_EQ(registry.calls, std::vector<std::string>{"+KeyZ"});
}

TEST_F(HotkeyCommands, EnableDisableAndRestart) {
  enable_shortcut(shortcut, registry);
  disable_shortcut(shortcut, registry);
  EXPECT_EQ(registry.calls, (std::vector<std::string>{"+KeyA", "-KeyA"}));
  EXPECT_TRUE(restart_hotkey_listener(shortcut));
  EXPECT_EQ(registry.calls.size(), 2u) << "restart registers nothing";

  log::Capture capture;
  // FN and F7 belong to the key listener and "Ctrl+" does not parse, so for either reason the
  // registry is left alone.
  for (auto text : {"FN", "F7", "Ctrl+"}) {
    *shortcut.lock() = text;
    registry.calls.clear();
    enable_shortcut(shortcut, registry);
    disable_shortcut(shortcut, registry);
    EXPECT_TRUE(registry.calls.empty()) << text;
  }
  // Each text was both enabled and disabled, yet only one of the two commands logs the failure, so
  // the counts are one.
  EXPECT_EQ(capture.count("Failed to restart FKeyListener for Fn key: FKeyListener not supported on this platform"), 1u);
  EXPECT_EQ(capture.count("Failed to restart FKeyListener for F-key: FKeyListener not supported on this platform"), 1u);

  *shortcut.lock() = "F7";
  EXPECT_EQ(restart_hotkey_listener(shortcut).error().message, "FKeyListener not supported on this platform");
  *shortcut.lock() = "Ctrl+";
  // Text that does not parse counts as needing no key listener, so the restart reports success
  // where F7 reports an error.
  EXPECT_TRUE(restart_hotkey_listener(shortcut));
}

TEST(FnDetection, StopEndsTheThreadAndStartClearsTheFlag) {
  // FN_DETECT_STOP is shared by the whole process; this first stop gives it a known value whatever
  // ran before.
  stop_fn_detection();
  EXPECT_TRUE(FN_DETECT_STOP.load());
  ASSERT_TRUE(start_fn_detection());
  EXPECT_FALSE(FN_DETECT_STOP.load());
  stop_fn_detection();
  EXPECT_TRUE(FN_DETECT_STOP.load());
}

TEST(HotkeyHandler, ReleasedCallsReleaseEverythingElsePress) {
  std::string seen;
  // The two calls below carry different chords, but the key state alone decides which callback
  // runs.
  auto handler = hotkey_handler([&] { seen += 'P'; }, [&] { seen += 'R'; });
  handler({platform::chord_modifier::kShift, "KeyA"}, platform::KeyState::Pressed);
  handler({0, "F5"}, platform::KeyState::Released);
  EXPECT_EQ(seen, "PR");
}

}  // namespace
}  // namespace mirovane::dictation
