// One dictation's streaming session with the back end's "/ws/transcribe": renews the
// access token when it is about to expire, connects with the bearer token, sends every
// speech chunk as one binary frame of 16-bit little-endian PCM no faster than real time,
// relays the server's results as events between frames, and at the end of the input
// sends the "done" message with the user's settings and waits for the last results.
// No retry and no reconnect.
//
// Threads: the session runs on the runtime's blocking pool (dictation/streaming_task.hpp);
// every wait in it (renewal, connecting, sending, sleeping) ends early when it is aborted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "dictation/audio_capture.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace mirovane::dictation {

struct StreamTiming {
  std::chrono::milliseconds idle_poll{5};     // between looks at an empty speech channel
  std::chrono::milliseconds drain_pause{50};  // between looks during the final wait
  std::chrono::milliseconds final_wait{30000};
  // Name resolution, TCP, TLS and the upgrade together.
  std::chrono::milliseconds open_limit{10000};
  std::chrono::milliseconds close_limit{5000};
};

// How long to sleep so that `samples` at `rate` leave no sooner than their own duration
// after the previous send: samples / rate seconds (double precision) minus `elapsed`,
// and zero when that is negative.
std::chrono::nanoseconds realtime_pace_wait(std::chrono::nanoseconds elapsed, std::size_t samples, std::uint32_t rate);

// The compact "done" message from the settings in "settings.json", read now.
std::string done_message_json();

// Success also when the server closed before a send failed, and when aborted (then
// without a Close frame and without the done message). Error texts, and the kinds
// callers decide on:
//   "Session expired — please log in again"
//   "Cannot reach server to renew credentials: {}"   "Cannot renew credentials: {}"
//   "Invalid WS URL: {}"   "Invalid WS request: {}"                           InvalidInput
//   "Could not connect to server at {}. Error: {}. Check the URL and try again."  Unreachable
//   "Connection lost. Release hotkey and try again. Error: {}"                 ConnectionLost
// The speech receiver goes with the session: chunks still queued when it ends are dropped.
Result<void> connect_and_stream(auth::AuthContext& ctx, std::string_view server, std::optional<auth::AccessToken> token,
                                Receiver<AudioChunk> speech, const platform::CancelToken& cancel,
                                const StreamTiming& timing = {});

}  // namespace mirovane::dictation
