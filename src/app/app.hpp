// The running application: the shell, the runtime, the event bus, the context and the
// shared records registered by set-up. One instance lives for the whole process.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "app/session.hpp"
#include "auth/auth_context.hpp"
#include "context/app_context.hpp"
#include "platform/events.hpp"
#include "platform/x11_shortcuts.hpp"
#include "platform/runtime.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::app {

class App {
 public:
  explicit App(context::AppContext ctx);
  ~App();

  const context::AppContext& context() const { return context_; }
  platform::Runtime& runtime() { return *runtime_; }
  platform::EventBus& events() { return events_; }
  platform::WebViewShell& shell() { return *shell_; }
  void set_shell(std::unique_ptr<platform::WebViewShell> shell) { shell_ = std::move(shell); }
  bool has_shell() const { return shell_ != nullptr; }

  // Registered by set-up; null before it.
  AppState* state() { return state_.get(); }
  PermissionState* permissions() { return permissions_.get(); }
  void register_state(std::unique_ptr<AppState> s) { state_ = std::move(s); }
  void register_permissions(std::unique_ptr<PermissionState> p) { permissions_ = std::move(p); }

  // What the sign-in operations reach; made by set-up with the state.
  auth::AuthContext* auth() { return auth_.get(); }
  void set_auth(std::unique_ptr<auth::AuthContext> a) { auth_ = std::move(a); }

  // The global-shortcut layer; null when it could not start.
  platform::X11Shortcuts* shortcuts() { return shortcuts_.get(); }
  void set_shortcuts(std::unique_ptr<platform::X11Shortcuts> s) { shortcuts_ = std::move(s); }

  // A stand-in for the streaming of a dictation, given by tests; empty runs the real one.
  const StreamingTask& streaming_task() const { return streaming_; }
  void set_streaming_task(StreamingTask t) { streaming_ = std::move(t); }

  // Ends the process the way the tray's quit item does: every open store is saved.
  [[noreturn]] void exit(int status);

 private:
  context::AppContext context_;
  platform::EventBus events_;
  std::unique_ptr<platform::Runtime> runtime_;
  std::unique_ptr<platform::WebViewShell> shell_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<PermissionState> permissions_;
  std::unique_ptr<auth::AuthContext> auth_;
  StreamingTask streaming_;
  std::unique_ptr<platform::X11Shortcuts> shortcuts_;
};

}  // namespace mirovane::app
