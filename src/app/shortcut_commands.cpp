/*
 * Connects the global shortcut to dictation through two key sources: the X11 shortcut layer, and
 * the function-key listener for Fn and bare function keys. Presses and releases from both are
 * posted to the session thread, where the same two handlers run. Code that registers or drops a
 * hotkey reaches the layer through one wrapper, which supplies a refusing registry when the layer
 * did not start. Set-up registers the stored shortcut first and starts the function-key side
 * afterwards.
 */
#include "app/shortcut_commands.hpp"

#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/settings.hpp"
#include "dictation/fkey_listener.hpp"
#include "dictation/hotkey_commands.hpp"
#include "dictation/shortcut.hpp"
#include "platform/ibus/keyboard.hpp"
#include "platform/log.hpp"
#include "platform/x11/keyboard.hpp"

namespace mirovane::app {
namespace {
const log::Logger shortcut_log{"mirovane_client_lib"};

// Without a shortcut layer every registration is refused, with what kept the layer from
// starting.
class NoShortcuts final : public dictation::ShortcutRegistry {
 public:
  // Keeps a view, not a copy: the text must outlive this object, which with_registry builds for
  // one call.
  explicit NoShortcuts(std::string_view cause) : cause_(cause) {}
  Result<void> register_hotkey(const dictation::Hotkey&) override {
    return fail("Unable to register hotkey: {}", cause_);
  }
  // Succeeds because nothing can have been registered through this class, so there is nothing to
  // undo.
  Result<void> unregister_hotkey(const dictation::Hotkey&) override { return {}; }

 private:
  std::string_view cause_;
};

// Calls f with a registry that lives on the stack, so f must not keep the reference after it
// returns.
template <class F>
auto with_registry(App& app, F&& f) {
  if (app.shortcuts()) {
    dictation::X11ShortcutRegistry reg(*app.shortcuts());
    return f(static_cast<dictation::ShortcutRegistry&>(reg));
  }
  NoShortcuts none(app.shortcuts_failure());
  return f(static_cast<dictation::ShortcutRegistry&>(none));
}

Result<void> store_shortcut(const std::string& text) { return write_setting("shortcut", text); }

// What a press or release of either key source does: hand the session driver's handler to
// the session thread, so the source goes on at once.
std::function<void()> on_session_thread(App& app, void (*handler)(App&)) {
  // Both the callback and the posted job hold app by reference, so app must outlive the key source
  // and any job still queued.
  return [&app, handler] { app.session_thread().post([&app, handler] { handler(app); }); };
}

}  // namespace

void add_shortcut_commands(CommandTable& t) {
  using json::Json;
  t.add("set_shortcut", Mode::Listener, [](App& app, const Json& args) -> Answer {
    auto text = arg_text(args, "set_shortcut", "shortcut");
    if (!text) return tl::unexpected(text.error());
    auto r = with_registry(app, [&](dictation::ShortcutRegistry& reg) {
      return dictation::set_shortcut(app.state().shortcut, reg, store_shortcut, *text);
    });
    if (!r) return tl::unexpected(r.error());
    return nullptr;
  });
  t.add("enable_shortcut", Mode::Listener, [](App& app, const Json&) -> Answer {
    with_registry(app, [&](dictation::ShortcutRegistry& reg) {
      dictation::enable_shortcut(app.state().shortcut, reg);
      return 0;
    });
    return nullptr;
  });
  t.add("disable_shortcut", Mode::Listener, [](App& app, const Json&) -> Answer {
    with_registry(app, [&](dictation::ShortcutRegistry& reg) {
      dictation::disable_shortcut(app.state().shortcut, reg);
      return 0;
    });
    return nullptr;
  });
  t.add("restart_hotkey_listener", Mode::Sync, [](App& app, const Json&) -> Answer {
    if (auto r = dictation::restart_hotkey_listener(app.state().shortcut); !r) return tl::unexpected(r.error());
    return nullptr;
  });
  t.add("start_fn_detection", Mode::Sync, [](App&, const Json&) -> Answer {
    if (auto r = dictation::start_fn_detection(); !r) return tl::unexpected(r.error());
    return nullptr;
  });
  t.add("stop_fn_detection", Mode::Sync, [](App&, const Json&) -> Answer {
    dictation::stop_fn_detection();
    return nullptr;
  });
}

Result<std::unique_ptr<platform::X11Shortcuts>> start_shortcut_layer(App& app) {
  auto shortcuts = platform::X11Shortcuts::start(dictation::hotkey_handler(
      on_session_thread(app, handle_hotkey_pressed), on_session_thread(app, handle_hotkey_released)));
  // The failure is logged here and still returned, so the caller has the cause too. The IBus
  // engine is followed only when the layer runs.
  if (!shortcuts) shortcut_log.error("Global shortcuts are unavailable: {}", shortcuts.error().message);
  else platform::IbusKeyboard::follow_user_engine();
  return shortcuts;
}

Result<void> register_stored_shortcut(App& app, const std::string& text) {
  if (dictation::is_fn_key(text)) return {};
  auto hotkey = dictation::shortcut_from_string(text);
  // Text that does not parse is skipped without an error, so it does not stop start-up; a bare
  // function key is left to start_key_listeners.
  if (!hotkey || dictation::is_bare_function_key(*hotkey)) return {};
  return with_registry(app, [&](dictation::ShortcutRegistry& reg) { return reg.register_hotkey(*hotkey); });
}

Result<void> start_key_listeners(App& app) {
  auto rx = dictation::create_event_channel();
  try {
    // Started before either listener below and whatever the stored shortcut is, so the events have
    // a reader first. The thread is detached and uses app by reference, so app must live as long
    // as it runs.
    std::thread(
        [&app](Receiver<bool> events) {
          dictation::fkey_event_thread(
              std::move(events), on_session_thread(app, handle_hotkey_pressed),
              on_session_thread(app, handle_hotkey_released));
        },
        std::move(rx))
        .detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  // A copy, so the lock is free again before a listener starts.
  std::string text = *app.state().shortcut.lock_or_warn();
  if (dictation::is_fn_key(text)) {
    // A listener that does not start is logged, and set-up still succeeds.
    if (auto r = dictation::FKeyListener{}.start(); !r)
      shortcut_log.error("Startup: FKeyListener failed for Fn key: {}", r.error().message);
    return {};
  }
  auto hotkey = dictation::shortcut_from_string(text);
  if (hotkey && dictation::is_bare_function_key(*hotkey)) {
    if (auto r = dictation::FKeyListener{}.start(); !r)
      shortcut_log.warn("Startup: FKeyListener failed for F-key: {}", r.error().message);
  }
  return {};
}

// The X11 keyboard gets a function that asks for the registered chords, not a list taken now, so
// later changes can be seen; without a shortcut layer the answer is empty.
Result<std::unique_ptr<platform::KeyboardSimulator>> open_keyboard(App& app) {
  auto kb = platform::X11Keyboard::open();
  if (!kb) return tl::unexpected(kb.error());
  (*kb)->avoid([&app] { return app.shortcuts() ? app.shortcuts()->registered() : std::vector<platform::KeyChord>{}; });
  // Ownership moves into the IBus route here, so kb must not be used afterwards.
  return platform::IbusKeyboard::route(std::move(*kb));
}

}  // namespace mirovane::app
