// The shared records of the running application. Every field sits behind its own lock
// and is locked one at a time, only for its own step (never across a network request or
// a wait on a channel). Fields are declared, and released, in this order.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "auth/auth_state.hpp"
#include "dictation/audio_capture.hpp"
#include "dictation/text_injector.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/locked.hpp"
#include "platform/tray_indicator.hpp"

namespace mirovane::app {

struct AppState {
  // The running capture of a dictation: stored by the press, stopped by the release.
  Locked<std::optional<dictation::AudioCapture>> capture;
  Locked<std::string> server_url;
  // The capture channel's sender of the running dictation; dropping it closes the channel.
  Locked<std::optional<Sender<dictation::AudioChunk>>> audio_sender;
  // The tray's status line, its "Microphone" submenu (both replaced by every rebuild) and
  // the tray icon (set once by set-up). A rebuild nests them: tray, then status_item,
  // then mic_submenu; nothing else takes two of them at once.
  Locked<std::optional<platform::MenuItem>> status_item;
  Locked<std::optional<platform::Submenu>> mic_submenu;
  Locked<std::optional<platform::TrayIndicator>> tray;
  Locked<std::string> shortcut;
  // Exact name of the chosen input device; none is the system default. Never stored.
  Locked<std::optional<std::string>> mic_device;
  // Types the results of the current passage; the release finishes and drops it.
  dictation::InjectorSlot injector;
  // The sign-in in memory; the application puts an empty record in when it is built, which stays until exit.
  auth::SharedAuth auth_state;
  // A handle of the capture-error channel's sender, kept until the next press.
  Locked<std::optional<Sender<std::string>>> capture_error_sender;
  // The streaming task of the latest press (kept after it ends).
  Locked<std::optional<platform::TaskHandle>> ws_task;

  // A dictation session is running or still cleaning up (compare-and-exchange only).
  std::atomic<bool> session_busy{false};
  // The press ended its own dictation, stop feedback included (one of its threads could
  // not start): the release that follows has nothing left to end. The next press clears it.
  std::atomic<bool> ended_by_press{false};

  AppState(std::string server, std::string shortcut_text)
      : server_url(std::move(server)), shortcut(std::move(shortcut_text)) {}
};

// Whether the accessibility permission is granted: always, on this platform.
struct PermissionState {
  Locked<bool> granted{true};
};

}  // namespace mirovane::app
