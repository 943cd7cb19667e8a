/*
 * Keeps the global registration in step with the one current shortcut text. The commands copy that
 * text out of its lock, have the parser turn it into a hotkey, and call the registry with the lock
 * free. Fn texts and bare function keys are turned away before the registry is asked. The
 * detection thread stands apart and shares only a stop flag with its two commands.
 */
#include "dictation/hotkey_commands.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "platform/ibus/keyboard.hpp"
#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {

const log::Logger hotkeys_log{"mirovane_client_lib"};

// The guard is a temporary, so the lock is held for the copy alone.
std::string copy_shortcut(Locked<std::string>& current) { return *current.lock_or_warn(); }

// The hotkey of a text that is registered while it is current, if any.
std::optional<Hotkey> registrable(std::string_view text) {
  // The same tests as in set_shortcut, so a text it would refuse is neither unregistered nor put
  // back.
  if (is_fn_key(text)) return std::nullopt;
  auto parsed = shortcut_from_string(text);
  if (!parsed || is_bare_function_key(*parsed)) return std::nullopt;
  return *parsed;
}

}  // namespace

Result<void> set_shortcut(Locked<std::string>& current, ShortcutRegistry& registry, const StoreShortcut& store,
                          std::string_view text) {
  const std::string old_text = copy_shortcut(current);
  const auto old_hotkey = registrable(old_text);
  // The old hotkey goes first, so setting the same shortcut again does not meet its own
  // registration.
  if (old_hotkey) (void)registry.unregister_hotkey(*old_hotkey);

  // A refused change must not leave the user without the shortcut they still have stored.
  auto rearm = [&](Error error) -> Result<void> {
    if (old_hotkey) (void)registry.register_hotkey(*old_hotkey);
    return tl::unexpected(std::move(error));
  };

  // Tested before parsing: the parser knows no Fn token and would answer with an unknown-key
  // message instead.
  if (is_fn_key(text)) return rearm({std::string(kFKeyUnsupported)});
  auto parsed = shortcut_from_string(text);
  if (!parsed) return rearm(parsed.error());
  // F5 alone parses but stops here; Ctrl+F5 goes on to the registry.
  if (is_bare_function_key(*parsed)) return rearm({std::string(kFKeyUnsupported)});
  if (auto registered = registry.register_hotkey(*parsed); !registered) return rearm(registered.error());

  // From here on the new hotkey is registered, so a failure has to take it away before the old one
  // is put back.
  auto refuse = [&](Error error) {
    (void)registry.unregister_hotkey(*parsed);
    return rearm(std::move(error));
  };
  // Probed before the store is called, so a lock already poisoned refuses the change with nothing
  // written. The guard is dropped at once.
  if (!current.lock_if_sound()) return refuse({std::string(kPoisonedLock)});
  // Saved before it becomes current: a shortcut the file cannot keep would be gone at the
  // next start. Not under the lock, which every press reads.
  if (store)
    if (auto saved = store(std::string(text)); !saved) return refuse(saved.error());
  {
    auto guard = current.lock_if_sound();
    if (!guard) return refuse({std::string(kPoisonedLock)});
    **guard = std::string(text);
  }
  return {};
}

void enable_shortcut(Locked<std::string>& current, ShortcutRegistry& registry) {
  const std::string text = copy_shortcut(current);
  if (is_fn_key(text)) {
    hotkeys_log.error("Failed to restart FKeyListener for Fn key: {}", kFKeyUnsupported);
    return;
  }
  auto parsed = shortcut_from_string(text);
  // A current text that does not parse is passed over without a log line.
  if (!parsed) return;
  if (is_bare_function_key(*parsed)) {
    hotkeys_log.error("Failed to restart FKeyListener for F-key: {}", kFKeyUnsupported);
    return;
  }
  (void)registry.register_hotkey(*parsed);
}

void disable_shortcut(Locked<std::string>& current, ShortcutRegistry& registry) {
  if (auto hotkey = registrable(copy_shortcut(current))) (void)registry.unregister_hotkey(*hotkey);
}

Result<void> restart_hotkey_listener(Locked<std::string>& current) {
  if (needs_key_listener(copy_shortcut(current))) return fail(std::string(kFKeyUnsupported));
  return {};
}

Result<void> start_fn_detection() {
  // Cleared before the thread starts; otherwise it could see an earlier stop and end at once.
  FN_DETECT_STOP.store(false);
  try {
    // The constructor throws std::system_error when no thread can be started. Nobody joins the
    // thread, so the flag is the one way to end it.
    std::thread([] {
      pthread_setname_np(pthread_self(), "fn-detect");
      while (!FN_DETECT_STOP.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

void stop_fn_detection() { FN_DETECT_STOP.store(true); }

platform::X11Shortcuts::Handler hotkey_handler(std::function<void()> pressed, std::function<void()> released) {
  // The closure owns both callbacks, since it outlives this call.
  return [pressed = std::move(pressed), released = std::move(released)](const platform::KeyChord&,
                                                                         platform::KeyState state) {
    if (state == platform::KeyState::Released) {
      released();
    } else {
      // Comes before pressed(), so the keyboard side has been told of the grab when the press
      // begins its work.
      platform::IbusKeyboard::shortcut_grabbed_focus();
      pressed();
    }
  };
}

}  // namespace mirovane::dictation
