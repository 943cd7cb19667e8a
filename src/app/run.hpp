// The program's beginning: logging, the shell with its plug-ins, the application context
// built on its own thread, then the event loop on the calling (main) thread.
#pragma once

namespace mirovane::app {

// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace mirovane::app
