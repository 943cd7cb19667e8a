// The set-up step, once on the main thread right after the window "main" is made, before
// the page can call a command: registers the stored shortcut, builds the tray, applies the
// stored visibility settings, and starts the result and function-key listeners.
#pragma once

#include "platform/result.hpp"

namespace mirovane::app {

class App;

Result<void> app_setup(App& app);

}  // namespace mirovane::app
