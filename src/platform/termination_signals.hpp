// Requests to end the process by signal (SIGTERM, SIGINT, SIGHUP), as a desktop's log-out
// and shut-down, a terminal's Ctrl+C and a closed terminal send them: caught from early
// start-up on and handed to the main loop, so the program can end its own way. Only the
// first is caught: from then on another one ends the process at once, whatever the main
// thread is busy with. Nothing is blocked in any thread, so the child programs started
// later begin with the usual signal mask and (after exec) the default dispositions.
#pragma once

#include <functional>

namespace mirovane::platform {

// Main thread, early in start-up. From here on the three signals are caught.
void catch_termination_signals();

// Main thread, once. `on_signal` runs on the main loop with the signal's number, ahead of
// other main-loop work, for the first signal caught, also one caught before this call.
void on_termination_signal(std::function<void(int signal)> on_signal);

// Ends the process as `signal` does when not caught (the parent sees it killed by that
// signal). Any thread.
[[noreturn]] void end_as_signal(int signal);

}  // namespace mirovane::platform
