#include "auth/error.hpp"

#include "context/identity.hpp"
#include "platform/log.hpp"
#include "platform/notifications.hpp"

namespace mirovane::auth {
namespace {
const log::Logger error_log{"mirovane_client_lib::error"};
}

void show_error_notification(std::string_view title, std::string_view body) {
  auto shown = platform::notify({std::string(context::kProductName), std::string(title), std::string(body)});
  if (!shown) error_log.warn("Failed to show notification ({} - {}): {}", title, body, shown.error().message);
}

}  // namespace mirovane::auth
