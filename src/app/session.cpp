#include "app/session.hpp"

#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "app/tray.hpp"
#include "app/unseen_failures.hpp"
#include "auth/error.hpp"
#include "auth/token_store.hpp"
#include "dictation/sound.hpp"
#include "dictation/streaming_task.hpp"
#include "dictation/typing_queue.hpp"
#include "dictation/vad.hpp"
#include "platform/log.hpp"

namespace mirovane::app {
namespace {
const log::Logger session_log{"mirovane_client_lib"};
// How long a press waits for the previous dictation's task to finish relaying a result
// (a relay only hands the result to the typing queue, so this is never reached in use).
constexpr std::chrono::milliseconds kPriorTaskWait{1000};

void emit_text_event(App& app, std::string_view name, const std::string& text) {
  app.events().emit(name, json::Json(text));
}

// The streaming task of one dictation: the one the streaming tests run, with the App's
// stand-in for the streaming when a test gives one.
Result<platform::TaskHandle> spawn_streaming(App& app, std::string server, auth::AccessToken token,
                                     Receiver<dictation::AudioChunk> speech) {
  dictation::SessionTaskOptions options;
  options.typing = &app.typing();
  if (auto stand_in = app.streaming_task())
    options.stream = [&app, server, token, stand_in](Receiver<dictation::AudioChunk> speech,
                                                     const platform::CancelToken& cancel) {
      return stand_in(app, server, token, std::move(speech), cancel);
    };
  return dictation::spawn_ws_session(app.auth(), std::move(server), std::move(token), std::move(speech),
                                     std::move(options));
}

// Stops the previous dictation's task: no result of it is relayed any more. A relay in
// progress is let finish, so that nothing of the old task reaches the typing after the
// passage is closed.
bool stop_prior_task(const platform::TaskHandle& task) { return task.abort_and_wait(kPriorTaskWait); }

// A dictation one of whose threads could not start ends at once, as a failed start; the
// key's own release, still to come, then ends nothing more.
void end_unstarted(App& app) {
  session_log.error("A dictation thread could not start: failed to spawn thread");
  handle_hotkey_released(app);
  emit_text_event(app, "recording-error", "failed to spawn thread");
  app.state().ended_by_press = true;
}

}  // namespace

CaptureStartReport classify_capture_start_error(const Error& error) {
  if (error.is(ErrorKind::AccessDenied))
    return {"Microphone Access Denied", "Microphone access was denied by your system.", "mic-access-denied"};
  if (error.is(ErrorKind::NoDevice))
    return {"Microphone Access Denied", std::string(dictation::kMicPermissionHint), "recording-error"};
  return {"Recording Error", error.message, "recording-error"};
}

void handle_hotkey_pressed(App& app) {
  AppState& state = app.state();
  bool expected = false;
  if (!state.session_busy.compare_exchange_strong(expected, true)) {
    session_log.warn("Hotkey pressed while previous session still cleaning up -- ignoring");
    return;
  }
  state.ended_by_press = false;

  // A press in the first seconds may come before the page has restored the sign-in.
  std::optional<auth::AccessToken> token = auth::access_token_for_dictation(app.auth());
  if (!token) {
    app.events().emit("auth-required", json::Json(nullptr));
    report_signed_out_press(app);
    state.session_busy = false;
    return;
  }
  std::string server = *state.server_url.lock_or_warn();

  auto [capture_tx, capture_rx] = channel<dictation::AudioChunk>(32);
  auto [speech_tx, speech_rx] = channel<dictation::AudioChunk>(32);
  auto [error_tx, error_rx] = channel<std::string>(4);

  std::optional<std::string> device;
  if (auto g = state.mic_device.lock_if_sound()) device = **g;
  *state.capture_error_sender.lock_or_warn() = error_tx;

  dictation::AudioCapture capture;
  if (auto started = capture.start_capture_with_device(capture_tx, device, error_tx); !started) {
    auto report = classify_capture_start_error(started.error());
    auth::notify_later(app.auth(), report.title, report.body);
    emit_text_event(app, report.event, started.error().message);
    state.session_busy = false;
    return;
  }
  *state.capture.lock_or_warn() = std::move(capture);
  *state.audio_sender.lock_or_warn() = std::move(capture_tx);

  dictation::play_start_sound();
  app.events().emit("recording-started", json::Json(nullptr));
  update_tray_status(state, "Recording...");

  try {
    std::thread(vad_relay, std::move(capture_rx), std::move(speech_tx)).detach();
    std::thread(capture_error_watcher, std::ref(app), std::move(error_rx), std::chrono::seconds(300)).detach();
  } catch (const std::system_error&) {
    // Without its relay the dictation cannot go anywhere.
    end_unstarted(app);
    return;
  }
  error_tx.reset();

  // The previous dictation's task relays nothing more; what it relayed before is the
  // user's words, received: typed whole, in order, then its passage's closing space, and
  // this dictation's results after them. A relay in progress only hands a result to the
  // typing queue, so waiting for it costs the press nothing.
  std::optional<platform::TaskHandle> prior;
  std::swap(prior, *state.ws_task.lock_or_warn());
  if (prior) {
    session_log.info("Aborting prior WS task before starting a new session");
    // Once it is through, no text of it is asked for after the passage is closed below.
    if (!stop_prior_task(*prior))
      session_log.warn("The prior WS task did not stop relaying within {} ms", kPriorTaskWait.count());
  }
  app.typing().close_passage();

  auto task = spawn_streaming(app, server, *token, std::move(speech_rx));
  if (!task) {
    end_unstarted(app);  // nothing would take the speech
    return;
  }
  *state.ws_task.lock_or_warn() = std::move(*task);
}

void handle_hotkey_released(App& app) {
  AppState& state = app.state();
  if (state.ended_by_press.exchange(false)) return;
  {
    std::optional<dictation::AudioCapture> capture;
    std::swap(capture, *state.capture.lock_or_warn());
  }  // dropped outside the lock: stopping joins the capture thread
  {
    std::optional<Sender<dictation::AudioChunk>> sender;
    std::swap(sender, *state.audio_sender.lock_or_warn());
  }
  // Typed after the results asked for before it; the stop feedback does not wait for it.
  app.typing().close_passage();
  dictation::play_stop_sound();
  app.events().emit("recording-stopped", json::Json(nullptr));
  update_tray_status(state, "Connected");
  state.session_busy = false;
}

void vad_relay(Receiver<dictation::AudioChunk> captured, Sender<dictation::AudioChunk> speech) {
  dictation::VadFilter gate(0.5f);
  std::uint32_t received = 0, speech_chunks = 0;
  while (auto chunk = captured.recv()) {
    ++received;
    auto verdict = gate.process_chunk(*chunk);
    if (!verdict) {
      session_log.warn("VAD processing error: {}", verdict.error().message);
      continue;
    }
    if (!*verdict) continue;
    ++speech_chunks;
    if (speech_chunks <= 5) session_log.info("VAD: speech chunk #{}, total received: {}", speech_chunks, received);
    if (speech.try_send(std::move(*chunk)) != SendStatus::Sent)
      session_log.warn("VAD channel backpressure: dropping speech chunk");
  }
  session_log.info("VAD thread done: {}/{} chunks were speech", speech_chunks, received);
}

void capture_error_watcher(App& app, Receiver<std::string> errors, std::chrono::seconds wait) {
  auto text = errors.recv_for(wait);
  if (!text) return;
  session_log.error("Mid-session audio capture error: {}", *text);
  emit_text_event(app, "recording-error", fmt::format("Audio capture error: {}", *text));
  app.auth().notify("Recording Error", fmt::format("Audio capture failed: {}", *text));
}

}  // namespace mirovane::app
