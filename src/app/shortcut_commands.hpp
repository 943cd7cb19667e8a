// The global shortcut: its commands, the layer that listens for it, set-up's steps that
// register it and start the function-key listeners, and the typing keyboard that avoids it.
#pragma once

#include <memory>
#include <string>

#include "platform/result.hpp"

namespace mirovane::platform {
class KeyboardSimulator;
class X11Shortcuts;
}

namespace mirovane::app {

class App;
class CommandTable;

// set_shortcut, enable_shortcut, disable_shortcut, restart_hotkey_listener,
// start_fn_detection, stop_fn_detection.
void add_shortcut_commands(CommandTable& table);

// Starts the global-shortcut layer with nothing registered (an error line and the error
// when it cannot start); its handler hands each press and release to the session thread
// (App::session_thread), so the listener goes on reading the X server at once.
// For App's constructor: the handler reaches `app`, which must outlive the layer.
Result<std::unique_ptr<platform::X11Shortcuts>> start_shortcut_layer(App& app);

// Set-up's shortcut steps: registers the stored shortcut (a refusal fails set-up; without
// a shortcut layer the refusal names what kept it from starting).
Result<void> register_stored_shortcut(App& app, const std::string& text);
// Set-up's later steps: the function-key channel and its thread (which hands its presses
// and releases to the session thread too), and the key listener's lines. A thread that
// cannot be started is the error "failed to spawn thread".
Result<void> start_key_listeners(App& app);
// A keyboard for typing results, told which shortcut chords to avoid.
Result<std::unique_ptr<platform::KeyboardSimulator>> open_keyboard(App& app);

}  // namespace mirovane::app
