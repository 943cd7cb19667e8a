// The task of one dictation's streaming, the way the program and its tests run it: the
// streaming session (connect_and_stream), then its failure reported as the error line
// "WebSocket error: {}" and, for a connection that failed or was lost, the notification
// "Connection Failed" or "Connection Lost"; last, the passage its results typed is closed.
//
// Threads: spawn_ws_session runs the task on the runtime's blocking pool; the handle
// aborts it and tells when it has ended. Its results are typed on the typing queue's
// thread: the task only asks for them, so it never waits for a window to take the keys.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "dictation/audio_capture.hpp"
#include "dictation/result_typing.hpp"
#include "dictation/streaming_client.hpp"
#include "dictation/typing_queue.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace mirovane::dictation {

struct SessionTaskOptions {
  StreamTiming timing;
  // Where the session's results are typed: when the session ends, their passage is closed
  // with its own trailing space, so the next dictation never erases results that came in
  // after the release. A task ended by a newer press leaves that to the press.
  TypingQueue* typing = nullptr;
  // Stands in for connect_and_stream with the task's address and token; tests of the
  // shortcut's session driver use it.
  std::function<Result<void>(Receiver<AudioChunk> speech, const platform::CancelToken& cancel)> stream;
};

// The whole task, on the calling thread.
void ws_session_task(auth::AuthContext& ctx, std::string_view server, std::optional<auth::AccessToken> token,
                     Receiver<AudioChunk> speech, const platform::CancelToken& cancel,
                     const SessionTaskOptions& options = {});

// The error line and, for a failed (Unreachable) or lost (ConnectionLost) connection,
// the notification naming the server address as stored.
void report_session_failure(auth::AuthContext& ctx, std::string_view server, const Error& error);

// Hands work that may wait (a closed passage's keyboard, a stop asked again until the
// typing has ended) to the runtime's blocking pool, or, when no thread can take it, runs
// it on the calling thread.
Discard discard_on_pool(platform::Runtime& runtime);

// Starts ws_session_task on the runtime's blocking pool. `ctx` and the typing queue must
// outlive the task. The error "failed to spawn thread" when it cannot start.
Result<platform::TaskHandle> spawn_ws_session(auth::AuthContext& ctx, std::string server, std::optional<auth::AccessToken> token,
                                      Receiver<AudioChunk> speech, SessionTaskOptions options = {});

}  // namespace mirovane::dictation
