// Tells when a tray that may have shown the icon has gone: the status-notifier watcher
// leaves the bus or announces that a host went; a client leaves the bus while a watcher is
// there (a watcher may let a host go without a word: it only answers differently when
// asked); or the embedded system tray's selection loses its owner. Each is only a hint:
// whoever is told asks again whether a tray shows the icon (TrayIndicator::reachable).
//
// Platform .cpp files of the tray only (this header includes GLib).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

namespace mirovane::platform {

class TrayHostLoss : public std::enable_shared_from_this<TrayHostLoss> {
 public:
  // Main thread; `lost` is called there, never after the watch has ended.
  static std::shared_ptr<TrayHostLoss> watch(std::function<void()> lost);
  // Any thread: the watch ends on the main thread.
  ~TrayHostLoss();
  TrayHostLoss(const TrayHostLoss&) = delete;
  TrayHostLoss& operator=(const TrayHostLoss&) = delete;

 private:
  explicit TrayHostLoss(std::function<void()> lost) : lost_(std::move(lost)) {}
  void start();
  // After a client left the bus: the watcher is asked only once it has had time to see it.
  void check_later();

  // All of it on the main thread.
  std::function<void()> lost_;
  GDBusConnection* bus_ = nullptr;
  guint watcher_watch_ = 0;
  guint name_signal_ = 0, host_signal_ = 0;
  bool watcher_present_ = false;
  GSource* soon_ = nullptr;   // the checks after a client left
  GSource* later_ = nullptr;
  GObject* embedded_selection_ = nullptr;
  gulong embedded_handler_ = 0;
};

}  // namespace mirovane::platform
