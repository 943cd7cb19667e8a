// The program's beginning: logging, the shell with its plug-ins, the application context
// built on its own thread, then the event loop on the calling (main) thread.
#pragma once

#include <functional>

#include "context/app_context.hpp"

namespace mirovane::app {

// Returns the process exit status.
int run(int argc, char** argv);

// As run, with another context builder (a builder that throws ends with status 101).
int run_with(const std::function<context::AppContext()>& build_context, int argc, char** argv);

// Builds the context on a new thread with an 8 MiB stack and waits for it. On failure
// writes one line to standard error and answers nothing.
std::optional<context::AppContext> build_context_on_thread(const std::function<context::AppContext()>& build);

}  // namespace mirovane::app
