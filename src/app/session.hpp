// The dictation session driver: one press and one release of the shortcut make one
// dictation. The program runs both handlers on its session thread (App::session_thread),
// in the order the keys went down and up; they ask the typing queue (App::typing) for
// the closing spaces and never wait for typing.
#pragma once

#include <functional>
#include <string>

#include "auth/tokens.hpp"
#include "dictation/audio_capture.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace mirovane::app {

class App;

// Streams the speech of one dictation to the back end until the channel closes and the
// final results are in, or until `cancel` is set by the next press.
using StreamingTask = std::function<Result<void>(App& app, const std::string& server, const auth::AccessToken& token,
                                                 Receiver<dictation::AudioChunk> speech,
                                                 const platform::CancelToken& cancel)>;

void handle_hotkey_pressed(App& app);
void handle_hotkey_released(App& app);

// Thread bodies of one dictation.
void vad_relay(Receiver<dictation::AudioChunk> captured, Sender<dictation::AudioChunk> speech);
void capture_error_watcher(App& app, Receiver<std::string> errors,
                           std::chrono::seconds wait = std::chrono::seconds(300));

// What a failed capture start shows: the notification's title and body and the event,
// decided by the error's kind (AccessDenied, NoDevice, anything else).
struct CaptureStartReport {
  std::string title, body, event;
};
CaptureStartReport classify_capture_start_error(const Error& error);

}  // namespace mirovane::app
