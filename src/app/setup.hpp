// The set-up step: runs once on the main thread after the window "main" exists and
// before any command or window event is served.
#pragma once

#include "platform/result.hpp"

namespace mirovane::app {

class App;

Result<void> app_setup(App& app);

}  // namespace mirovane::app
