// Opens an address with the desktop's handler: "xdg-open", looked up on PATH and run
// without a shell with the address as its only argument, waited for until it exits; when
// it cannot be started, GIO's default handler for the address. Either starts in the
// environment the program received (library_env.hpp), with no descriptor but the
// standard three. Blocks until the launcher is done: call it off the main thread. The
// address is never logged.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

// Error texts: the launcher's exit ("xdg-open exited with status 4"), or why no launcher
// could be started (the last start failure).
Result<void> open_with_desktop(std::string_view uri);

}  // namespace mirovane::platform
