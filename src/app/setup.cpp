#include "app/setup.hpp"

#include "app/app.hpp"
#include "app/settings.hpp"
#include "app/shortcut_commands.hpp"
#include "app/tray.hpp"
#include "app/unseen_failures.hpp"
#include "dictation/audio_capture.hpp"
#include "platform/startup_trace.hpp"

namespace mirovane::app {
namespace {

TrayImages tray_images(const context::AppContext& ctx) {
  TrayImages images;
  images.logo_png = ctx.files.get("/icons/logo.png");
  images.window_icon = RgbaIcon{ctx.main_window.icon_size, ctx.main_window.icon_size, ctx.main_window.icon_rgba};
  images.app_icon_png = ctx.files.get("/icons/128x128.png").value_or(std::string());
  return images;
}

}  // namespace

Result<void> app_setup(App& app) {
  AppState& state = app.state();
  // A combination another program holds stops start-up.
  const std::string shortcut = *state.shortcut.lock_or_warn();
  if (auto r = register_stored_shortcut(app, shortcut); !r) return r;
  platform::startup_mark("set-up: state built, shortcut registered");

  TrayActions actions{dictation::list_input_devices, [&app] { app.show_main_window(); },
                      [&app](int status) { app.exit(status); }, [&app] { app.keep_window_reachable(); }};
  if (auto tray = build_tray(state, std::move(actions), tray_images(app.context())); !tray) return tray;
  platform::startup_mark("set-up: tray built");

  if (auto store = open_settings()) {
    if (read_bool(*store, "dock_visible") == false) (void)write_setting("dock_visible", false);  // nothing shows a dock here
  }
  apply_stored_tray_visibility(state);

  // The result listeners run on the emitting thread (the streaming task's) and only ask
  // for the typing, which the typing queue does on its own thread.
  app.events().listen("transcription-complete",
                      [&app](const std::string& payload) { app.typing().type_transcription(payload); });
  app.events().listen("polish-result", [&app](const std::string& payload) { app.typing().type_polish(payload); });
  listen_for_unseen_failures(app);

  return start_key_listeners(app);
}

}  // namespace mirovane::app
