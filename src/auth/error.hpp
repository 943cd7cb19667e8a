// Desktop error notifications for failures that happen outside a command, where no page
// call is waiting for an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"

namespace mirovane::auth {

// The error notifications of one program. Each title is one kind: a notification takes
// the place of the one of its kind shown before (the service's replaces-id), so failures
// that repeat do not pile up in a service that keeps them.
class ErrorNotifications {
 public:
  // Shows a notification with this title and body, both unchanged. A notification that
  // cannot be shown is logged as one warning and otherwise dropped: callers carry on.
  // Any thread (the shortcut listener, the capture-error watcher, runtime workers); it
  // takes no lock while the service answers, which may take a few seconds. One shown
  // while another of its kind still waits for its id replaces the one before both.
  void show(std::string_view title, std::string_view body);

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint32_t, std::less<>> last_ids_;
};

// Hands the notification to `ctx.notify` on the blocking pool and returns at once: the
// desktop may take seconds to answer, and neither a press nor a forced logout waits for
// it. Without a thread for it, it is not shown, and one warning as above says so.
// Any thread; nothing when `ctx.notify` is empty.
void notify_later(AuthContext& ctx, std::string_view title, std::string_view body);

}  // namespace mirovane::auth
