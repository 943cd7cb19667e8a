/*
 * Compares thread ids to decide whether a task runs in place or goes to the default GLib main loop
 * as a one-shot source; until mark_main_thread() has run, no thread counts as main and every task
 * is queued.
 */
#include "platform/main_thread.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <glib.h>

namespace mirovane::platform {
namespace {
std::atomic<std::thread::id> main_id{};
}

void mark_main_thread() { main_id = std::this_thread::get_id(); }

bool is_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void on_main(MainTask fn) {
  if (is_main_thread()) return fn();
  post_to_main(std::move(fn));
}

void post_to_main(MainTask fn) {
  auto task = std::make_unique<MainTask>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<MainTask*>(p))();
        return G_SOURCE_REMOVE;
      },
      task.release(),  // GLib owns it now; the destroy notify frees it
      [](gpointer p) { delete static_cast<MainTask*>(p); });
}

void on_main_and_wait(MainTask fn) {
  if (is_main_thread()) return fn();
  std::promise<void> done;
  auto fut = done.get_future();
  // Capturing locals by reference works because fut.get() blocks until the task has set a value or
  // an exception, which it rethrows here.
  on_main([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  fut.get();
}

}  // namespace mirovane::platform
