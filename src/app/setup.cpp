#include "app/setup.hpp"

#include "app/app.hpp"
#include "app/settings.hpp"

namespace mirovane::app {

Result<void> app_setup(App& app) {
  // The two settings the native side needs at once; defaults when absent or mistyped.
  StartupSettings settings = read_startup_settings();

  app.register_state(std::make_unique<AppState>(settings.server_url, settings.shortcut));
  app.register_permissions(std::make_unique<PermissionState>());
  return {};
}

}  // namespace mirovane::app
