// The indicator library learns of the tray host from a watch on the host's bus name and
// gets the session bus from a request of its own, both answered asynchronously. When the
// watch answers first (a busy machine, such as a desktop session that is still starting)
// the library never registers its item with the host, though it exports it, and stays
// unseen until the host restarts. So the host is watched here too: while a host is on
// the bus and the indicator still does not report itself connected a moment later, the
// item the library exports is registered with the host from here, on the same
// connection, as the library would have done. When the host comes back later, the library
// registers by itself again.
//
// Platform .cpp files of the tray only (this header includes GLib).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mirovane::platform {

// The status-notifier watcher's name on the session bus (and its interface's).
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// What the status-notifier watcher on the session bus says now of a tray host (its
// "IsStatusNotifierHostRegistered"); none when no watcher answers within `timeout`.
// Asked afresh each time: hosts come and go, and some watchers announce only arrivals.
// Main thread.
std::optional<bool> status_notifier_host_registered(std::chrono::milliseconds timeout);

class TrayHostRegistration : public std::enable_shared_from_this<TrayHostRegistration> {
 public:
  // Watches the tray host for `indicator` (kept referenced until the watch ends). Main thread.
  static std::shared_ptr<TrayHostRegistration> watch(GObject* indicator);
  // Any thread: the watch ends on the main thread, and whatever its callbacks still
  // deliver finds nothing.
  ~TrayHostRegistration();
  TrayHostRegistration(const TrayHostRegistration&) = delete;
  TrayHostRegistration& operator=(const TrayHostRegistration&) = delete;

  // Whether the item was registered from here: the library that missed the host then
  // also keeps a reference to its indicator that it never gives back.
  bool registered_here() const { return registered_here_; }

 private:
  explicit TrayHostRegistration(GObject* indicator);
  using CallDone = void (TrayHostRegistration::*)(GVariant* reply, GError* error);

  bool connected() const;
  std::string item_path() const;
  void host_appeared(GDBusConnection* connection, const char* owner);
  void host_vanished();
  void cancel_host_check();
  void schedule_host_check();
  void call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
            CallDone done);
  void check_host();
  void item_found(GVariant* reply, GError* error);
  void registered(GVariant* reply, GError* error);

  // All of it on the main thread.
  GObject* indicator_;
  guint host_watch_ = 0;
  GDBusConnection* bus_ = nullptr;  // set while a host is on the bus
  std::string host_;                // the host's unique name
  unsigned host_generation_ = 0;    // counts the host's appearances, to drop stale answers
  GSource* host_check_ = nullptr;
  int item_lookups_ = 0;
  bool registered_here_ = false;
};

}  // namespace mirovane::platform
