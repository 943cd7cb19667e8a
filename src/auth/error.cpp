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

std::shared_ptr<ErrorNotifications::Kind> ErrorNotifications::kind(std::string_view title) {
  std::scoped_lock l(kinds_mutex_);
  auto it = kinds_.find(title);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(title), std::make_shared<Kind>()).first;
  return it->second;
}

void ErrorNotifications::show(std::string_view title, std::string_view body) {
  auto of_kind = kind(title);
  // One at a time per kind: the next one replaces the id this one is given.
  std::scoped_lock l(of_kind->showing);
  auto shown = platform::notify(
      {std::string(context::kProductName), std::string(title), std::string(body), of_kind->last_id});
  if (!shown) return warn_unshown(title, body, shown.error().message);
  of_kind->last_id = *shown;
}

void notify_later(AuthContext& ctx, std::string_view title, std::string_view body) {
  if (!ctx.notify) return;
  bool handed = ctx.runtime.spawn_blocking(
      [notify = ctx.notify, title = std::string(title), body = std::string(body)] { notify(title, body); });
  // Shown here instead, it would hold the caller for as long as the desktop takes.
  if (!handed) warn_unshown(title, body, "failed to spawn thread");
}

}  // namespace mirovane::auth
