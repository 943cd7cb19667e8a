#include "auth/token_refresh.hpp"

#include <functional>
#include <future>
#include <mutex>

#include "auth/server_address.hpp"
#include "auth/token_store.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
const log::Logger lg{"mirovane_client_lib::websocket"};
}  // namespace

using Outcome = Result<AccessToken>;

struct RenewalFlights {
  std::mutex m;
  std::optional<RefreshToken> token;  // the refresh token being renewed
  std::shared_future<Outcome> outcome;
};

std::shared_ptr<RenewalFlights> make_renewal_flights() { return std::make_shared<RenewalFlights>(); }

namespace {

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  static constexpr std::string_view record_name = "TokenResponse";
  static inline const auto fields = std::make_tuple(json::required("access_token", &TokenPair::access_token),
                                                 json::required("refresh_token", &TokenPair::refresh_token));
};

tl::unexpected<Error> invalid_answer() {
  return fail(ErrorKind::InvalidAnswer, "Invalid refresh response: {}", platform::http::kDecodeError);
}

// Stores the new pair unless the session changed while the request was out.
Outcome store_renewal(AuthContext& ctx, const RefreshToken& sent, const TokenPair& pair) {
  auto outer = ctx.auth.lock();
  auto store = open_token_store();
  if (!store) return fail(ErrorKind::Storage, "Store error: {}", store.error().message);
  if (stored_text(*store, "refresh_token") != sent.reveal()) {
    lg.info("Session changed while renewing; the new tokens are not stored");
    return fail(ErrorKind::SessionChanged, "Session changed during renewal");
  }
  auto old_access = store->get("access_token");
  auto old_refresh = store->get("refresh_token");
  store->set("access_token", pair.access_token);
  store->set("refresh_token", pair.refresh_token);
  if (auto saved = store->save(); !saved) {
    // Keep the store as the file still is.
    if (old_access) store->set("access_token", *old_access);
    else store->remove("access_token");
    if (old_refresh) store->set("refresh_token", *old_refresh);
    return fail(ErrorKind::Storage, "Store save error: {}", saved.error().message);
  }
  if (*outer) {
    write_slot((*outer)->access_token, AccessToken(pair.access_token));
    write_slot((*outer)->refresh_token, RefreshToken(pair.refresh_token));
  }
  return AccessToken(pair.access_token);
}

Outcome renew(AuthContext& ctx, std::string_view server, const RefreshToken& refresh_token) {
  auto request = platform::http::json_request("POST", web_url(server, "/auth/refresh"),
                                              json::Json{{"refresh_token", refresh_token.reveal()}});
  request.timeout = std::chrono::seconds(5);
  auto reply = platform::http::send(request);
  if (!reply) return fail(ErrorKind::Unreachable, reply.error().message);
  if (!reply->success()) {
    auto status = static_cast<std::uint16_t>(reply->status);
    bool rejected = status == 401 || status == 403;
    return fail(Error{fmt::format("Token refresh failed: HTTP {}", status),
                      rejected ? ErrorKind::Rejected : ErrorKind::Refused, status});
  }
  if (!reply->body_complete) return invalid_answer();
  auto pair = json::read_record<TokenPair>(std::string_view(reply->body));
  if (!pair) return invalid_answer();
  return store_renewal(ctx, refresh_token, *pair);
}

// One renewal per refresh token at a time. `current` names the token to send, read afresh
// after waiting on a renewal of another token (which may have replaced it).
Outcome renew_single_flight(AuthContext& ctx, std::string_view server,
                            const std::function<std::optional<RefreshToken>()>& current) {
  auto& flights = *ctx.renewals;
  for (;;) {
    auto token = current();
    if (!token) return fail(ErrorKind::NotSignedIn, "No refresh token available");
    std::unique_lock l(flights.m);
    if (flights.token) {
      // Another caller is renewing: share its outcome when it sent this same token,
      // otherwise wait for it and look again.
      bool same = *flights.token == *token;
      auto pending = flights.outcome;
      l.unlock();
      auto outcome = pending.get();
      if (same) return outcome;
      continue;
    }
    std::promise<Outcome> promise;
    flights.token = *token;
    flights.outcome = promise.get_future().share();
    l.unlock();
    Outcome outcome = fail(ErrorKind::Storage, "Renewal failed");
    try {
      outcome = renew(ctx, server, *token);
    } catch (...) {
      // Waiters must never hang on a renewal that threw.
      l.lock();
      flights.token.reset();
      l.unlock();
      promise.set_value(outcome);
      throw;
    }
    l.lock();
    flights.token.reset();
    l.unlock();
    promise.set_value(outcome);
    return outcome;
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f) out += fmt::format("\\u{{{:x}}}", b);
        else out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<AccessToken> refresh_access_token(AuthContext& ctx, std::string_view server) {
  auto store = open_token_store();
  if (!store) return fail(ErrorKind::Storage, "Store error: {}", store.error().message);
  auto stored = [&]() -> std::optional<RefreshToken> {
    auto text = stored_text(*store, "refresh_token");
    if (!text) return std::nullopt;
    return RefreshToken(std::move(*text));
  };
  // The streaming renewal always sends the refresh token of the file. (The account
  // requests' renewal keeps quiet: its callers log their own lines.)
  if (stored()) lg.info("Access token expired or expiring soon, renewing...");
  auto outcome = renew_single_flight(ctx, server, stored);
  if (outcome) lg.info("Access token refreshed successfully");
  return outcome;
}

Result<AccessToken> renew_session_tokens(AuthContext& ctx, std::string_view server) {
  return renew_single_flight(ctx, server, [&]() -> std::optional<RefreshToken> {
    auto outer = ctx.auth.lock();
    if (!*outer) return std::nullopt;
    return read_slot((*outer)->refresh_token);
  });
}

std::string describe_renewal_failure(const Error& error) {
  if (error.is(ErrorKind::Rejected)) return fmt::format("Rejected({})", error.status);
  if (error.is(ErrorKind::Unreachable)) return "Unreachable(" + debug_quoted(error.message) + ")";
  return "Other(" + debug_quoted(error.message) + ")";
}

}  // namespace mirovane::auth
