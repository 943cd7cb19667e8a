/*
 * Shows desktop notifications and keeps, per title, the id that came back for the last one shown,
 * so the next with that title can replace it. A notification that fails to show and one that finds
 * no thread end in the same warning.
 */
#include "auth/error.hpp"

#include "context/identity.hpp"
#include "platform/log.hpp"
#include "platform/notifications.hpp"

namespace mirovane::auth {
namespace {
const log::Logger error_log{"mirovane_client_lib::error"};

void warn_unshown(std::string_view title, std::string_view body, std::string_view why) {
  error_log.warn("Failed to show notification ({} - {}): {}", title, body, why);
}
}  // namespace

void ErrorNotifications::show(std::string_view title, std::string_view body) {
  // Stays 0 for a title with no stored id, so nothing is replaced.
  std::uint32_t replaces = 0;
  {
    std::scoped_lock l(mutex_);
    if (auto it = last_ids_.find(title); it != last_ids_.end()) replaces = it->second;
  }
  auto shown = platform::notify({std::string(context::kProductName), std::string(title), std::string(body), replaces});
  if (!shown) return warn_unshown(title, body, shown.error().message);
  std::scoped_lock l(mutex_);
  last_ids_.insert_or_assign(std::string(title), *shown);
}

void notify_later(AuthContext& ctx, std::string_view title, std::string_view body) {
  if (!ctx.notify) return;
  // The task owns copies of the callback and both texts, because the caller's views may be gone
  // when it runs.
  bool handed = ctx.runtime.spawn_blocking(
      [notify = ctx.notify, title = std::string(title), body = std::string(body)] { notify(title, body); });
  // Shown here instead, it would hold the caller for as long as the desktop takes.
  if (!handed) warn_unshown(title, body, "failed to spawn thread");
}

}  // namespace mirovane::auth
