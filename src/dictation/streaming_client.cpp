/*
 * Runs one streaming session on the calling thread: it renews the token if needed, opens the
 * socket with it, sends audio until the channel closes, then sends the done message and waits for
 * the server to close. Sending and reading take turns on that thread, so server messages are
 * handled between sends, while the channel is empty and during the final wait. The steps share the
 * connection, the token, the last close code and a flag that says whether the done message is due.
 * An abort seen between steps ends the session as a success.
 */
#include "dictation/streaming_client.hpp"

#include <future>
#include <memory>

#include "auth/jwt.hpp"
#include "auth/server_address.hpp"
#include "auth/token_refresh.hpp"
#include "auth/token_store.hpp"
#include "context/identity.hpp"
#include "dictation/message_drain.hpp"
#include "dictation/pcm.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "platform/websocket.hpp"

namespace mirovane::dictation {
namespace {
const log::Logger stream_log{"mirovane_client_lib::websocket"};
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kSessionExpired = "Session expired \u2014 please log in again";

// Every read opens the store anew, so changes made during the dictation count; a store
// that cannot be opened reads as absent.
std::optional<json::Json> setting(std::string_view key) {
  auto store = platform::open_app_store(context::kIdentifier, context::kSettingsFile);
  if (!store) return std::nullopt;
  return store->get(key);
}

// The renewal blocks on its request: it runs beside the session so an abort ends the
// wait at once, while the renewal itself still finishes and stores what it got.
std::optional<auth::Renewal> renew_abortably(auth::AuthContext& ctx, std::string server, auth::AccessToken replacing,
                                             const platform::CancelToken& cancel) {
  // The promise is shared because an abort lets this function return while the renewal still runs
  // and needs a place for its result.
  auto promise = std::make_shared<std::promise<auth::Renewal>>();
  auto outcome = promise->get_future();
  // The address and the token are copied for the same reason. The context is only referenced, so
  // it must outlive the renewal and not just the session.
  bool beside = ctx.runtime.spawn_blocking([&ctx, server, replacing, promise] {
    promise->set_value(auth::refresh_access_token(ctx, server, replacing));
  });
  // Without a thread of its own the renewal runs here: it cannot be aborted, but it ends.
  if (!beside) return auth::refresh_access_token(ctx, server, replacing);
  // The poll notices an abort within about 10 ms. An outcome that is already there wins over an
  // abort.
  while (outcome.wait_for(10ms) != std::future_status::ready)
    if (cancel.cancelled()) return std::nullopt;
  return outcome.get();
}

struct Aborted {};

// The session from the token check on; an abort anywhere answers Aborted.
class Session {
 public:
  // The cancel token and the timing are kept as references and must outlive run(); the server
  // address is copied.
  Session(auth::AuthContext& ctx, std::string_view server, std::optional<auth::AccessToken> token,
          Receiver<AudioChunk> speech, const platform::CancelToken& cancel, const StreamTiming& timing)
      : ctx_(ctx), server_(server), token_(std::move(token)), speech_(std::move(speech)), cancel_(cancel),
        timing_(timing) {}

  Result<void> run() {
    if (auto r = check_token(); !r) return r;
    // An aborted renewal also comes back from check_token as success, so this test keeps it from
    // opening a connection.
    if (cancel_.cancelled()) return {};
    auto connection = connect();
    if (!connection) return tl::unexpected(connection.error());
    if (!*connection) return {};  // aborted
    conn_ = std::move(**connection);
    auto end = stream();
    // stream() answers success for an abort too, and then neither the done message nor a Close
    // frame may follow.
    if (!end || cancel_.cancelled()) return end;
    if (!finishing_) return {};  // a send failed after the server's Close
    finish();
    return {};
  }

 private:
  // Without a token, without a readable expiry, or with more than a day left, the session goes on
  // unchanged and the handshake decides.
  Result<void> check_token() {
    if (!token_) return {};
    auto exp = auth::jwt_exp(*token_);
    if (!exp || !auth::expires_within_a_day(*exp, ctx_.now())) return {};
    auto renewed = renew_abortably(ctx_, server_, *token_, cancel_);
    if (!renewed) return {};
    if (renewed->token) {
      // connect() reads token_, so from here on the handshake, and a sign-out if it is refused,
      // use the renewed token.
      token_ = std::move(*renewed->token);
      return {};
    }
    const auto& err = renewed->token.error();
    if (err.is(ErrorKind::Rejected)) {
      stream_log.warn("[ws] Refresh rejected (HTTP {}) \u2014 session expired", err.status);
      // Signs out only the sign-in that sent the refused token, and only once.
      if (renewed->sent) auth::session_expired(ctx_, *renewed->sent);
      return fail(Error{std::string(kSessionExpired), ErrorKind::Rejected, err.status});
    }
    // A renewal that failed is no failed or lost connection of the session: it keeps the
    // plain kind, so it is reported by its line alone, without the connection notification.
    if (err.is(ErrorKind::Unreachable)) return fail("Cannot reach server to renew credentials: {}", err.message);
    return fail("Cannot renew credentials: {}", err.message);
  }

  // None inside: aborted.
  Result<std::optional<platform::ws::Connection>> connect() {
    auto scheme = auth::schemes_for(server_).socket;
    std::string url = auth::socket_url(server_, "/ws/transcribe");
    stream_log.info("[ws] Connecting to {} (token={})", url, token_ ? "yes" : "no");
    auto request = platform::ws::Request::from_url(url);
    if (!request) return fail(ErrorKind::InvalidInput, "Invalid WS URL: {}", request.error().message);
    if (token_) {
      // A token that a header cannot carry is never sent: it would split the request.
      if (auto added = request->add_header("Authorization", "Bearer " + token_->reveal()); !added)
        return fail(ErrorKind::InvalidInput, "Invalid WS request: {}", added.error().message);
    }
    platform::ws::ConnectOptions options;
    options.open_limit = timing_.open_limit;
    options.cancel = cancel_;
    auto opened = platform::ws::Connection::open(*request, options);
    if (!opened) {
      const auto& err = opened.error();
      // An abort is a success holding an empty optional, which lets run() tell it from a failed
      // connection.
      if (err.is(ErrorKind::Cancelled)) return std::optional<platform::ws::Connection>{};
      // These two statuses mean the credentials were refused, not that the server is out of reach:
      // no recording-error event is sent, and the sign-out happens only if a token went with the
      // request.
      if (err.is(ErrorKind::Refused) && (err.status == 401 || err.status == 403)) {
        stream_log.warn("[ws] Handshake rejected (HTTP {}) \u2014 session expired", err.status);
        if (token_) auth::session_expired(ctx_, *token_);
        return fail(Error{std::string(kSessionExpired), ErrorKind::Rejected, err.status});
      }
      std::string message =
          fmt::format("Could not connect to server at {}. Error: {}. Check the URL and try again.", server_, err.message);
      // The event and the returned error carry the same text, so the listener and the caller
      // report one cause.
      ctx_.events.emit("recording-error", json::Json(message));
      return fail(ErrorKind::Unreachable, std::move(message));
    }
    stream_log.info("WebSocket connected to {}://{}/ws/transcribe", scheme, server_);
    ctx_.events.emit("recording-status", json::Json("connected"));
    return std::optional<platform::ws::Connection>(std::move(*opened));
  }

  // Relays the waiting messages and remembers a close code. A later look that finds none leaves
  // the stored code in place, because stream() needs it when a send fails.
  void take_close_code() {
    if (auto code = check_server_messages(*conn_, ctx_.events, cancel_)) close_code_ = code;
  }

  // Until the input ends (finishing_ set), a send fails or the session is aborted.
  Result<void> stream() {
    std::vector<std::uint8_t> frame;
    for (;;) {
      if (cancel_.cancelled()) return {};
      std::optional<AudioChunk> chunk;
      // The receive does not block, so an empty channel leaves time to relay results while the
      // user is silent.
      auto got = speech_.try_recv(chunk);
      if (got == RecvStatus::Closed) {
        // Set only here, where the input has ended and every queued chunk has been taken. The
        // other ways out of the loop leave it false, and run() then skips the done message.
        finishing_ = true;
        return {};
      }
      if (got == RecvStatus::Empty) {
        take_close_code();
        if (cancel_.wait_for(timing_.idle_poll)) return {};
        continue;
      }
      frame.resize(chunk->size() * 2);
      encode_pcm16le(*chunk, frame);
      // The first chunk goes out at once. Later ones are paced from the end of the previous send,
      // so a backlog built up while connecting is not sent in a rush.
      if (last_send_) {
        auto wait = realtime_pace_wait(Clock::now() - *last_send_, chunk->size(), kChunkRate);
        if (wait > Clock::duration::zero() && cancel_.wait_for(wait)) return {};
      }
      ++frames_sent_;
      if (frames_sent_ < 6) stream_log.info("WS sending audio frame #{} ({} bytes)", frames_sent_, frame.size());
      auto sent = conn_->send_binary(frame);
      // The abort is tested before the result, since an aborted send may fail and must not be
      // reported as a lost connection.
      if (cancel_.cancelled()) return {};
      if (sent) {
        last_send_ = Clock::now();
        take_close_code();
        continue;
      }
      // The server's Close may have arrived unread and be the reason for the failure, so the
      // messages are looked at once more before the connection is called lost.
      if (!close_code_) take_close_code();
      if (close_code_) {
        stream_log.info("[ws] send failed after server close code={} \u2014 suppressing transport-error notification",
                *close_code_);
        return {};
      }
      std::string message = fmt::format("Connection lost. Release hotkey and try again. Error: {}", sent.error().message);
      ctx_.events.emit("recording-error", json::Json(message));
      return fail(ErrorKind::ConnectionLost, std::move(message));
    }
  }

  void finish() {
    stream_log.info("Audio channel disconnected, sending done signal...");
    std::string done = done_message_json();
    stream_log.info("Sending done message: {}", done);
    // A failed send is only logged: results the server sent earlier may still be waiting, so the
    // final wait goes ahead.
    if (auto sent = conn_->send_text(done); !sent) {
      if (cancel_.cancelled()) return;
      stream_log.warn("Failed to send done signal: {}", sent.error().message);
    }
    // The deadline is fixed once; messages that arrive during the wait do not extend it.
    auto deadline = Clock::now() + timing_.final_wait;
    for (;;) {
      if (cancel_.cancelled()) return;
      if (Clock::now() >= deadline) {
        stream_log.warn("Timeout waiting for transcription result");
        break;
      }
      // A close code from the server ends the wait early. This way out and the timeout both go on
      // to close the connection, while an abort returns without closing it.
      if (check_server_messages(*conn_, ctx_.events, cancel_)) break;
      if (cancel_.wait_for(timing_.drain_pause)) return;
    }
    (void)conn_->close(timing_.close_limit);
  }

  auth::AuthContext& ctx_;
  std::string server_;
  std::optional<auth::AccessToken> token_;
  Receiver<AudioChunk> speech_;
  const platform::CancelToken& cancel_;
  const StreamTiming& timing_;
  std::optional<platform::ws::Connection> conn_;
  std::uint32_t frames_sent_ = 0;
  std::optional<std::uint16_t> close_code_;
  std::optional<Clock::time_point> last_send_;
  bool finishing_ = false;
};

}  // namespace

// At 16000 Hz, 1600 samples last 100 ms: with 30 ms elapsed the wait is 70 ms, and with 120 ms
// elapsed the negative 20 becomes zero.
std::chrono::nanoseconds realtime_pace_wait(std::chrono::nanoseconds elapsed, std::size_t samples, std::uint32_t rate) {
  // The division is done in double, because whole seconds in integers would turn 1600 / 16000 into
  // 0.
  std::chrono::duration<double> target(static_cast<double>(samples) / static_cast<double>(rate));
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(target - elapsed);
  return wait > std::chrono::nanoseconds::zero() ? wait : std::chrono::nanoseconds::zero();
}

std::string done_message_json() {
  json::Json done = json::Json::object();
  auto backend = setting("stt_backend");
  done["backend"] = backend && backend->is_string() ? *backend : json::Json("groq");
  // Without a stored string the key is left out altogether, not sent as null.
  if (auto language = setting("transcription_language"); language && language->is_string())
    done["language"] = *language;
  json::Json rules = json::Json::array();
  if (auto stored = setting("personalization_rules"); stored && stored->is_array()) {
    for (const auto& rule : *stored) {
      if (!rule.is_object()) continue;
      auto active = rule.find("active");
      auto text = rule.find("text");
      // A rule counts only when its active field is the boolean true and its text is a string;
      // anything else is skipped without an error.
      if (active != rule.end() && active->is_boolean() && active->get<bool>() && text != rule.end() &&
          text->is_string())
        rules.push_back(*text);
    }
  }
  if (!rules.empty()) {
    // One active rule turns polishing on even if polish_enabled is false.
    done["polish"] = true;
    done["rules"] = std::move(rules);
  } else {
    auto polish = setting("polish_enabled");
    // Polishing is on by default: only a stored boolean false turns it off, while an absent
    // setting or another type leaves it on.
    done["polish"] = !(polish && polish->is_boolean() && !polish->get<bool>());
  }
  done["type"] = "done";
  return json::dump(done);
}

Result<void> connect_and_stream(auth::AuthContext& ctx, std::string_view server, std::optional<auth::AccessToken> token,
                                Receiver<AudioChunk> speech, const platform::CancelToken& cancel,
                                const StreamTiming& timing) {
  return Session(ctx, server, std::move(token), std::move(speech), cancel, timing).run();
}

}  // namespace mirovane::dictation
