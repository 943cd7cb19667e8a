// Stand-ins for the desktop services the client talks to over the session bus: a
// notification service and a status-notifier watcher (the tray host's registry), each
// serving on a thread of its own. Plus a shared desktop for GTK tests: a private X
// server and session bus, GTK initialised on the calling thread, kept for the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/environment.hpp"

typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace mirovane::test {

// Xvfb + D-Bus session + gtk_init on the calling thread (marked as the main thread), made
// once per process and kept until it exits: GTK and GLib's bus singleton cannot move to
// another display or bus afterwards.
void ensure_desktop();
// Whether the default main context has work queued (a task posted from another thread).
bool main_context_pending();
// Runs the default main context until it has nothing left to do (bounded).
void drain_main_context(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// Runs a GLib main loop on its own thread with its own connection to the session bus
// named by the environment when it starts.
class BusService {
 public:
  virtual ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

 protected:
  BusService() = default;
  // Starts the thread; `setup` runs on it with the connection (a GDBusConnection*) and
  // answers whether it succeeded; it may own names and register objects.
  void start(std::function<bool(void* connection)> setup);
  void stop();
  void* connection() const { return connection_; }

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  void* connection_ = nullptr;
};

struct ReceivedNotification {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;
  std::int32_t expire_timeout = 0;
  std::size_t actions = 0;
  std::size_t hints = 0;
  std::uint32_t replaces_id = 0;
};

// Owns "org.freedesktop.Notifications" and records every Notify call (when it arrives).
// Ids count from 7; a call that replaces a notification it gave is answered with that
// notification's id, as a service does.
class FakeNotificationServer : public BusService {
 public:
  // `refuse`: answer every call with a D-Bus error instead of an id. `answer_after`: a
  // slow service, which answers each call only that long after it arrived.
  explicit FakeNotificationServer(bool refuse = false, std::chrono::milliseconds answer_after = {});
  ~FakeNotificationServer() override;
  std::vector<ReceivedNotification> received() const;
  // How many calls have been answered with an id.
  std::size_t answered() const;

 private:
  void answer(GDBusMethodInvocation* inv, std::uint32_t id);
  std::uint32_t id_for(std::uint32_t replaces);
  bool refuse_;
  std::chrono::milliseconds answer_after_;
  std::size_t answered_ = 0;
  std::uint32_t next_id_ = 7;
  mutable std::mutex mutex_;
  std::vector<ReceivedNotification> received_;
  unsigned registration_ = 0;
  friend struct BusCallbacks;
};

// One node of an exported menu (com.canonical.dbusmenu layout).
struct ExportedMenu {
  int id = 0;
  std::string label;
  std::string type;              // "separator" or empty
  std::string children_display;  // "submenu" for a submenu
  bool enabled = true;
  bool visible = true;
  std::vector<ExportedMenu> children;

  // Depth-first search by label; null when absent.
  const ExportedMenu* find(const std::string& label) const;
  // The labels of the visible children, separators as "-".
  std::vector<std::string> child_labels() const;
};

// Owns "org.kde.StatusNotifierWatcher", records registered items, and reads an item's
// properties and menu. The reading calls keep the calling thread's default main context
// turning while they wait, so an item served on that thread can answer.
class FakeStatusWatcher : public BusService {
 public:
  FakeStatusWatcher();
  ~FakeStatusWatcher() override;

  struct Item {
    std::string bus_name;
    std::string path;
  };
  // Waits (turning the default main context) for the first registered item.
  std::optional<Item> wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A string property of org.kde.StatusNotifierItem ("Status", "IconName", "Title", ...).
  std::optional<std::string> item_property(const Item& item, const std::string& name);
  std::optional<ExportedMenu> menu(const Item& item);
  // Sends the "clicked" event for a menu node, as a tray host does.
  bool click(const Item& item, int node_id);
  // The statuses items announced with NewStatus, in order ("Active", "Passive"): what a
  // host knows without asking an item that may not answer.
  std::vector<std::string> announced_statuses() const;
  // What it answers when asked whether a host is registered (at first: one is). Changed
  // without a signal, as a watcher whose host left may do.
  void set_host_registered(bool registered) { host_registered_ = registered; }

 private:
  std::optional<std::string> menu_path(const Item& item);
  // Runs a call on a helper thread while turning the default main context.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, const char* reply_type);
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::vector<std::string> statuses_;
  unsigned registration_ = 0;
  std::atomic<bool> host_registered_{true};
  friend struct BusCallbacks;
};

}  // namespace mirovane::test
