// One way onto the main (GTK) thread. GTK, the tray and the web view are touched only there.
#pragma once

#include <functional>

namespace mirovane::platform {

using MainTask = std::function<void()>;

// Records the calling thread as the main thread (first thing in run).
void mark_main_thread();
bool is_main_thread();
// Runs `fn` on the main thread: at once when already there, else queued in order.
void on_main(MainTask fn);
// Queues `fn` for the main loop even when called on the main thread.
void post_to_main(MainTask fn);
// Runs `fn` on the main thread and waits for it. Never call it holding a lock the main
// thread may need.
void on_main_and_wait(MainTask fn);

}  // namespace mirovane::platform
