// Desktop notifications through the session's notification service
// ("org.freedesktop.Notifications" on the D-Bus session bus).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace mirovane::platform {

struct Notification {
  std::string app_name;
  std::string title;
  std::string body;
  // The id of an earlier notification that this one takes the place of (0: none). The
  // service shows a new one when that one has gone.
  std::uint32_t replaces_id = 0;
};

// Hands the notification to the service and answers the id it was given. Any thread;
// blocks until the service answers or `timeout` passes, connecting to the bus included.
// Each call reaches the bus named by the environment at that moment, so a restarted
// session bus is picked up. Without a thread to deliver it on, nothing is sent and the
// error says "failed to spawn thread".
Result<std::uint32_t> notify(const Notification& note,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace mirovane::platform
