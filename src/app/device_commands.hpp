// The device commands: microphones, the microphone test, and the tray's visibility and
// microphone submenu.
#pragma once

namespace mirovane::app {

class CommandTable;

// list_mic_devices, test_mic (on the runtime), set_tray_visible, refresh_tray_mic_devices.
void add_device_commands(CommandTable& table);

}  // namespace mirovane::app
