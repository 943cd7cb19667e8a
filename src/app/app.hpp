// The running application, built whole before anything is served: the context, the event
// bus, the runtime, the web-view shell (its window comes later), the shared records with
// the settings start-up needs, the sign-in context over them, and the global-shortcut
// layer. One instance lives for the whole process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/session.hpp"
#include "app/settings.hpp"
#include "auth/auth_context.hpp"
#include "auth/error.hpp"
#include "context/app_context.hpp"
#include "dictation/typing_queue.hpp"
#include "platform/events.hpp"
#include "platform/serial_worker.hpp"
#include "platform/x11/shortcuts.hpp"
#include "platform/runtime.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::app {

class App {
 public:
  // Main thread, after GTK is initialised. Starts the runtime's workers, makes the shell
  // from `shell` (no window yet), reads "server_url" and "shortcut", and starts the
  // shortcut layer with nothing registered: set-up registers the stored shortcut. The
  // shell calls its callbacks only once a window exists: a test without one passes none.
  explicit App(context::AppContext ctx, platform::ShellConfig shell = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const context::AppContext& context() const { return context_; }
  platform::Runtime& runtime() { return runtime_; }
  platform::EventBus& events() { return events_; }
  platform::WebViewShell& shell() { return shell_; }
  AppState& state() { return state_; }
  PermissionState& permissions() { return permissions_; }
  // What the sign-in operations reach; its `notify` shows an error notification.
  auth::AuthContext& auth() { return auth_; }

  // Shows the window "main", raised and focused; a window destroyed from outside is made
  // again first, its page loading anew. `startup_id`: a launcher's, when a second launch
  // asked. Main thread.
  void show_main_window(const std::string& startup_id = {});
  // A hidden main window that nothing can bring back any more (the tray host went, or the
  // icon was hidden) is shown minimised, never raised over the user's work. Main thread;
  // may wait up to a second for the tray's watcher.
  void keep_window_reachable();

  // The global-shortcut layer; null when it could not start, and then every registration
  // is refused with shortcuts_failure(), what kept it from starting.
  platform::X11Shortcuts* shortcuts() { return shortcuts_.get(); }
  const std::string& shortcuts_failure() const { return shortcuts_failure_; }
  // The session thread: presses and releases, from the shortcut listener and the
  // function-key thread alike, are handled there one at a time in the order they came,
  // so neither source ever waits for a dictation to start or end.
  platform::SerialWorker& session_thread() { return session_; }
  // Where the dictations' results and closing spaces are typed (its own thread).
  dictation::TypingQueue& typing() { return typing_; }

  // A stand-in for the streaming of a dictation, given by tests; empty runs the real one.
  const StreamingTask& streaming_task() const { return streaming_; }
  void set_streaming_task(StreamingTask t) { streaming_ = std::move(t); }

  // Ends the process the way the tray's quit item does: the window and the tray go at
  // once, a renewal of the sign-in in flight stores its answer (up to 5 seconds), then
  // every open store is saved. Main thread.
  [[noreturn]] void exit(int status);
  // The same end for a caught termination signal, and then the process ends as that
  // signal ends it. Main thread.
  [[noreturn]] void end_by_signal(int signal);
  // The last steps of an exit for a display that went away (nothing is hidden: there is
  // nothing to show on), on the thread that noticed; the caller then ends the process.
  void finish_without_display();
  // The same last steps, then `program` (else the running one) with the same arguments.
  // Returns only when it could not start, and the application goes on. Any thread.
  void restart(const std::optional<std::filesystem::path>& program);

 private:
  // The destructor stops the shortcut listener and the session thread (they drive
  // dictations), aborts the streaming task and stops the typing; then members go in
  // reverse order: the runtime first, which joins the tasks still in flight while
  // everything they reach is still there: the shortcut layer (a closing passage's
  // keyboard asks it which chords to avoid), the typing queue, the state, the sign-in,
  // the shell, the events.
  context::AppContext context_;
  platform::EventBus events_;
  platform::WebViewShell shell_;
  AppState state_;
  PermissionState permissions_;
  auth::ErrorNotifications notifications_;
  auth::AuthContext auth_;
  StreamingTask streaming_;
  dictation::TypingQueue typing_;
  platform::SerialWorker session_;
  std::unique_ptr<platform::X11Shortcuts> shortcuts_;
  std::string shortcuts_failure_;
  platform::Runtime runtime_;

  App(context::AppContext ctx, platform::ShellConfig shell, const StartupSettings& settings);
  // The window and the tray, hidden (not stored as hidden) as an end begins: the main
  // loop answers nothing while the end waits.
  void leave_the_screen();
  // What an exit and a restart do before the process goes, since they run no destructor.
  // Called holding `ending_`: a signal caught while a restart waits on a worker saves
  // after it, not beside it.
  void finish_before_ending();
  // An end asked on the main thread: off the screen, then the last steps. Answers the
  // lock, for the caller to hold until the process goes.
  std::unique_lock<std::mutex> wind_down();
  std::mutex ending_;
};

}  // namespace mirovane::app
