// The program's beginning: logging, the application context built on its own thread, GTK,
// the whole application with the bridge its shell calls, then the event loop on the
// calling (main) thread, which makes the window and runs set-up first. A termination
// signal (caught from the first line on) and the X server going away end the program as
// the tray's quit does.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "context/app_context.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::app {

// Returns the process exit status.
int run(int argc, char** argv);

// As run, with another context builder (a builder that throws ends with status 101).
int run_with(const std::function<context::AppContext()>& build_context, int argc, char** argv);

class App;
class Bridge;

// The assembled program: the whole application and the bridge its shell calls. Starting it
// queues the window and set-up for the main loop; the caller runs the loop. One per process.
class Program {
 public:
  explicit Program(context::AppContext ctx);
  ~Program();
  // The shell's callbacks hold this object's address.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  App& app() { return *app_; }
  Bridge& bridge() { return *bridge_; }
  // Queues "create the window, then set-up" for the main loop.
  void start();

 private:
  platform::ShellConfig shell_config();

  std::unique_ptr<App> app_;
  std::unique_ptr<Bridge> bridge_;
};

// Builds the context on a new thread with an 8 MiB stack and waits for it. On failure
// writes one line to standard error and answers nothing.
std::optional<context::AppContext> build_context_on_thread(const std::function<context::AppContext()>& build);

}  // namespace mirovane::app
