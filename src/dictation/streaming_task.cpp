#include "dictation/streaming_task.hpp"

#include <memory>

#include "platform/log.hpp"

namespace mirovane::dictation {
namespace {
const log::Logger task_log{"mirovane_client_lib"};
}  // namespace

void ws_session_task(auth::AuthContext& ctx, std::string_view server, std::optional<auth::AccessToken> token,
                     Receiver<AudioChunk> speech, const platform::CancelToken& cancel,
                     const SessionTaskOptions& options) {
  auto result = options.stream ? options.stream(std::move(speech), cancel)
                               : connect_and_stream(ctx, server, std::move(token), std::move(speech), cancel,
                                                    options.timing);
  if (!result) report_session_failure(ctx, server, result.error());
  // As a step of the token, this never comes once a newer press has closed the passage.
  if (options.typing) cancel.run_unless_cancelled([&] { options.typing->close_passage(); });
}

Discard discard_on_pool(platform::Runtime& runtime) {
  return [&runtime](std::function<void()> drop) {
    // Without a thread of its own the keyboard closes here, late but whole.
    if (!runtime.spawn_blocking(drop)) drop();
  };
}

void report_session_failure(auth::AuthContext& ctx, std::string_view server, const Error& error) {
  task_log.error("WebSocket error: {}", error.message);
  if (!ctx.notify) return;
  if (error.is(ErrorKind::Unreachable))
    ctx.notify("Connection Failed", fmt::format("Could not connect to server at {}. Check the URL and try again.", server));
  else if (error.is(ErrorKind::ConnectionLost))
    ctx.notify("Connection Lost", "Release hotkey and try again.");
}

Result<platform::TaskHandle> spawn_ws_session(auth::AuthContext& ctx, std::string server, std::optional<auth::AccessToken> token,
                                      Receiver<AudioChunk> speech, SessionTaskOptions options) {
  // std::function needs a copyable body; the receiver moves into the task when it runs.
  auto input = std::make_shared<Receiver<AudioChunk>>(std::move(speech));
  return ctx.runtime.spawn_task([&ctx, server = std::move(server), token = std::move(token), input,
                                 options = std::move(options)](const platform::CancelToken& cancel) {
    ws_session_task(ctx, server, token, std::move(*input), cancel, options);
  });
}

}  // namespace mirovane::dictation
