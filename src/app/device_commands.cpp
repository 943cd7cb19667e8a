/*
 * Registers the microphone and tray commands as small adapters: each calls into the dictation or
 * tray code and turns its result into a JSON answer or passes its error on.
 */
#include "app/device_commands.hpp"

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/tray.hpp"
#include "dictation/audio_capture.hpp"
#include "dictation/mic_test.hpp"

namespace mirovane::app {

void add_device_commands(CommandTable& t) {
  using json::Json;
  t.add("list_mic_devices", Mode::Sync, [](App&, const Json&) -> Answer {
    auto r = dictation::list_mic_devices();
    if (!r) return tl::unexpected(r.error());
    return json::OrderedJson(*r);
  });
  // Async keeps the main thread free while the test runs.
  t.add("test_mic", Mode::Async, [](App&, const Json&) -> Answer {
    auto r = dictation::test_mic();
    if (!r) return tl::unexpected(r.error());
    return json::OrderedJson(*r);
  });
  t.add("set_tray_visible", Mode::Sync, [](App& app, const Json& args) -> Answer {
    auto visible = arg_bool(args, "set_tray_visible", "visible");
    if (!visible) return tl::unexpected(visible.error());
    // A failed change returns here, before the window is touched.
    if (auto r = set_tray_visible(app.state(), *visible); !r) return tl::unexpected(r.error());
    // With the icon gone, a hidden window would have nothing left to bring it back.
    if (!*visible) app.keep_window_reachable();
    return nullptr;
  });
  t.add("refresh_tray_mic_devices", Mode::Sync, [](App& app, const Json&) -> Answer {
    // The device lister is handed over as a function, not called here, so the tray code decides
    // when to run it.
    if (auto r = refresh_tray_mic_devices(app.state(), dictation::list_input_devices); !r)
      return tl::unexpected(r.error());
    return nullptr;
  });
}

}  // namespace mirovane::app
