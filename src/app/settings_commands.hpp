// The settings commands the page calls; they read and write through the settings store.
#pragma once

namespace mirovane::app {

class CommandTable;

// get_setting, save_setting, get_language, set_language, get_shortcut, get_server_url,
// set_server_url, get_mic_device, set_mic_device, set_dock_visible,
// get_appearance_settings, is_onboarding_complete, set_onboarding_complete.
void add_settings_commands(CommandTable& table);

}  // namespace mirovane::app
