// Bodies of the shortcut commands (set, enable, disable, restart, Fn detection), written
// against a small registry interface so the shell can wire any global-shortcut layer.
// They run on the thread the command layer gives them (set, enable and disable on the
// shortcut listener, the others on the main thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dictation/fkey_listener.hpp"
#include "dictation/shortcut.hpp"
#include "platform/key_chord.hpp"
#include "platform/locked.hpp"
#include "platform/result.hpp"
#include "platform/x11/shortcuts.hpp"

namespace mirovane::dictation {

// The system-wide shortcut registry as the commands need it.
class ShortcutRegistry {
 public:
  virtual ~ShortcutRegistry() = default;
  virtual Result<void> register_hotkey(const Hotkey& hotkey) = 0;
  virtual Result<void> unregister_hotkey(const Hotkey& hotkey) = 0;
};

// The registry over the X11 global-shortcut layer.
class X11ShortcutRegistry final : public ShortcutRegistry {
 public:
  explicit X11ShortcutRegistry(platform::X11Shortcuts& shortcuts) : shortcuts_(shortcuts) {}
  Result<void> register_hotkey(const Hotkey& hotkey) override { return shortcuts_.register_chord(hotkey.chord()); }
  Result<void> unregister_hotkey(const Hotkey& hotkey) override {
    return shortcuts_.unregister_chord(hotkey.chord());
  }

 private:
  platform::X11Shortcuts& shortcuts_;
};

// Stores the "shortcut" setting.
using StoreShortcut = std::function<Result<void>(const std::string&)>;

// Moves the registration to `text`. Errors: the parser's message, the registry's refusal,
// kFKeyUnsupported for Fn texts and bare function keys, kPoisonedLock when the new text
// cannot be kept, the store's error when it cannot be saved. On every error the previous
// shortcut is registered again and stays the current one.
Result<void> set_shortcut(Locked<std::string>& current, ShortcutRegistry& registry, const StoreShortcut& store,
                          std::string_view text);

// Registers the current shortcut again (outcome ignored); Fn texts and bare function keys
// only log that the key listener cannot start.
void enable_shortcut(Locked<std::string>& current, ShortcutRegistry& registry);

// Unregisters the current shortcut (outcome ignored).
void disable_shortcut(Locked<std::string>& current, ShortcutRegistry& registry);

// Registers nothing; fails with kFKeyUnsupported when the shortcut needs the key listener.
Result<void> restart_hotkey_listener(Locked<std::string>& current);

// Clears FN_DETECT_STOP and starts one more detached "fn-detect" thread, which ends
// within 50 ms of the flag being set. The error is the thread-start failure's text.
Result<void> start_fn_detection();
void stop_fn_detection();

// The handler for the global-shortcut layer: released calls `released`, anything else
// `pressed` (whichever chord fired); runs on the layer's listener thread.
platform::X11Shortcuts::Handler hotkey_handler(std::function<void()> pressed, std::function<void()> released);

}  // namespace mirovane::dictation
