// The web-view shell: one GTK window with a WebKitGTK view that loads pages from the
// custom scheme app://localhost, a script-message bridge that carries command calls from
// the page, and event delivery into the page. Everything here runs on the main thread
// unless a function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mirovane::platform {

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 960, height = 600;
  int min_width = 960, min_height = 600;
  bool center = true;
  bool resizable = true;
  std::string page = "index.html";         // loaded as app://localhost/<page>
  std::vector<std::uint8_t> icon_rgba;     // icon_size x icon_size RGBA, may be empty
  int icon_size = 32;
};

struct SchemeResponse {
  int status = 200;
  std::string media_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the shell knows about the caller of a command.
struct CallOrigin {
  std::string window_label;
  // The view's current page: true only for a page of app://localhost in the top frame.
  bool local_origin = false;
  std::string page_uri;
};

// Answers one command call exactly once, from any thread. Values are JSON texts.
class CallReply {
 public:
  struct State;
  explicit CallReply(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // A reply that hands (ok, JSON value) to `deliver`, for callers outside the web view.
  static CallReply to_function(std::function<void(bool ok, std::string json_value)> deliver);
  void resolve(std::string json_value) const;
  void reject(std::string json_value) const;
  // Rejects with a JSON string holding `text`.
  void reject_text(std::string_view text) const;

 private:
  std::shared_ptr<State> state_;
};

struct ShellConfig {
  std::string scheme_host = "localhost";
  // Persistent web-view data (local storage) and cache directories.
  std::string data_dir, cache_dir;
  // Answers a request path under app://localhost ("/index.html").
  std::function<SchemeResponse(std::string_view path)> serve;
  // Called for every command call from the page, on the main thread.
  std::function<void(const CallOrigin&, std::string name, std::string args_json, CallReply)> on_call;
  // Called when the page's document changes (subscriptions of the old page are gone).
  std::function<void()> on_page_reset;
  // Called on a close request of the window; true refuses the close.
  std::function<bool()> on_close_request;
};

class WebViewShell {
 public:
  explicit WebViewShell(ShellConfig config);
  ~WebViewShell();
  WebViewShell(const WebViewShell&) = delete;
  WebViewShell& operator=(const WebViewShell&) = delete;

  // Creates the window and starts loading its page; again after the window was
  // destroyed from outside.
  Result<void> create_window(const WindowSpec& spec);
  bool has_window(std::string_view label) const;
  void show();
  // The request has gone to the X server when this returns: the window goes even when
  // the main loop is held next.
  void hide();
  // Shows, raises and focuses the window (also a minimised one). `startup_id`: the
  // launcher's startup-notification id, when a launch asked for it.
  void present(const std::string& startup_id = {});
  // Asks the window manager to minimise the window (without one, nothing happens).
  void minimize();
  // Shows a hidden window minimised: back in the desktop's window list, not over the
  // user's windows. A window that is shown stays as it is.
  void show_minimized();
  bool visible() const;
  // Shown and neither minimised nor withdrawn, as far as the window manager has told.
  bool on_screen() const;

  // Calls page callbacks `targets` (pairs of event id and callback id) with one event.
  // The payload enters the page as a JSON text argument, never as script source.
  void deliver_event(const std::string& name, const std::string& payload_json,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& targets);

  // Runs `script` (a function body that returns a value) in the page and hands the
  // result as JSON text (or an error) to `done`. For tests and diagnostics.
  void evaluate(const std::string& function_body, std::function<void(Result<std::string>)> done);
  std::string current_uri() const;
  // The visible part of the page as PNG bytes.
  void snapshot_png(std::function<void(Result<std::string>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// GTK must be initialised once, on the main thread, before a shell is made (this also
// makes Xlib thread-safe, before anything else uses it).
Result<void> init_gtk();
// Runs the main loop until quit_main_loop.
void run_main_loop();
void quit_main_loop();

}  // namespace mirovane::platform
