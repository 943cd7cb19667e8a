#include "auth/token_refresh.hpp"

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "auth/server_address.hpp"
#include "auth/token_store.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
const log::Logger refresh_log{"mirovane_client_lib::websocket"};
constexpr std::chrono::seconds kRenewalLimit{5};
}  // namespace

using Outcome = Result<AccessToken>;

struct RenewalFlights {
  std::mutex m;
  std::optional<RefreshToken> token;  // the refresh token being renewed
  std::shared_future<Outcome> outcome;
  // The last renewal that succeeded: the refresh token it spent and the pair it got.
  struct Done {
    RefreshToken sent;
    AccessToken access;
    RefreshToken refresh;
  };
  std::optional<Done> last;
  // The last refresh token the back end turned down, and its answer: a dead token is not
  // sent again.
  struct Refusal {
    RefreshToken sent;
    Error error;
  };
  std::optional<Refusal> refused;
  // While the process ends, no refresh token is sent: a renewal about to send one waits
  // for the end (or for a failed restart to let it go on).
  bool ending = false;
  std::condition_variable resumed;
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

// Writes the pair into "auth.json" while the file still holds `sent`, the refresh token
// the pair replaces: a sign-out (or another sign-in) stored meanwhile by another program
// stays, whenever this save comes to write. A failure is logged and goes no further:
// memory holds the pair, the request goes on with it, and the store keeps it for the
// next save. False when the file no longer holds `sent`.
bool save_pair(std::optional<AuthState>& state, const RefreshToken& sent, const AccessToken& access,
               const RefreshToken& refresh) {
  auto store = open_token_store();
  if (!store) {
    refresh_log.error("Opening {} failed ({}); the renewed tokens are kept in memory",
                      kAuthFile, store.error().message);
    return true;
  }
  store->set("access_token", access.reveal());
  store->set("refresh_token", refresh.reveal());
  auto previous = state ? state->in_file : std::nullopt;
  if (state) state->in_file = FileTokens{access, refresh};
  auto still_signed_in = [spent = sent.reveal()](const json::Json& on_disk) {
    auto it = on_disk.find("refresh_token");
    return it != on_disk.end() && it->is_string() && it->get<std::string>() == spent;
  };
  auto saved = store->save(still_signed_in);
  if (saved) return true;
  if (saved.error().is(ErrorKind::SessionChanged)) {
    // Memory follows the file at the next look (held_tokens): what it held before this
    // renewal is what this program last saw there.
    if (state) state->in_file = previous ? previous : FileTokens{std::nullopt, sent};
    return false;
  }
  refresh_log.error("Saving {} failed ({}); the renewed tokens are kept in memory", kAuthFile, saved.error().message);
  return true;
}

// Stores the new pair unless the session changed while the request was out.
Outcome store_renewal(AuthContext& ctx, const RefreshToken& sent, const AccessToken& access,
                      const RefreshToken& refresh) {
  auto outer = ctx.auth.lock();
  if (held_tokens(ctx, *outer).refresh != sent) {
    refresh_log.info("Session changed while renewing; the new tokens are not stored");
    return fail(ErrorKind::SessionChanged, "Session changed during renewal");
  }
  if (*outer) {
    write_slot((*outer)->access_token, access);
    write_slot((*outer)->refresh_token, refresh);
  }
  if (!save_pair(*outer, sent, access, refresh)) {
    (void)held_tokens(ctx, *outer);
    refresh_log.info("Signed out in another program while renewing; the new tokens are not stored");
    return fail(ErrorKind::SessionChanged, "Session changed during renewal");
  }
  return access;
}

Result<TokenPair> request_pair(std::string_view server, const RefreshToken& refresh_token) {
  auto request = platform::http::json_request("POST", web_url(server, "/auth/refresh"),
                                              json::Json{{"refresh_token", refresh_token.reveal()}});
  request.timeout = kRenewalLimit;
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
  return std::move(*pair);
}

HeldTokens read_held(AuthContext& ctx) {
  auto outer = ctx.auth.lock();
  return held_tokens(ctx, *outer);
}

// The one renewal road: see the header for what is decided under the flights' lock.
Renewal renew_single_flight(AuthContext& ctx, std::string_view server, const AccessToken& replacing, bool announce) {
  if (ctx.renewal_starting) ctx.renewal_starting();
  auto& flights = *ctx.renewals;
  std::unique_lock l(flights.m);
  for (;;) {
    auto held = read_held(ctx);
    if (held.access && *held.access != replacing) return {std::move(*held.access), std::nullopt};
    if (!held.refresh) return {fail(ErrorKind::NotSignedIn, "No refresh token available"), std::nullopt};
    const RefreshToken& token = *held.refresh;
    if (flights.token) {
      bool same = *flights.token == token;
      auto pending = flights.outcome;
      if (same && announce) refresh_log.info("Access token expired or expiring soon, renewing...");
      l.unlock();
      auto outcome = pending.get();
      l.lock();
      if (same && !outcome) {
        // A sign-in that overtook the renewal holds tokens of its own: they are the caller's.
        if (outcome.error().is(ErrorKind::SessionChanged)) {
          auto now_held = read_held(ctx);
          if (now_held.access && *now_held.access != replacing) return {std::move(*now_held.access), std::nullopt};
        }
        return {std::move(outcome), token};
      }
      // A success, or the renewal of another refresh token: look at the held tokens again.
      continue;
    }
    if (flights.last && flights.last->sent == token) {
      // That token is spent: its renewal's pair is the sign-in's.
      const auto& last = *flights.last;
      return {store_renewal(ctx, token, last.access, last.refresh), token};
    }
    if (flights.refused && flights.refused->sent == token) return {tl::unexpected(flights.refused->error), token};
    if (flights.ending) {
      flights.resumed.wait(l, [&] { return !flights.ending; });
      continue;
    }
    std::promise<Outcome> promise;
    flights.token = token;
    flights.outcome = promise.get_future().share();
    l.unlock();
    if (announce) refresh_log.info("Access token expired or expiring soon, renewing...");
    Outcome outcome = fail(ErrorKind::Failed, "Renewal failed");
    std::optional<RenewalFlights::Done> done;
    try {
      auto pair = request_pair(server, token);
      if (pair) {
        done = RenewalFlights::Done{token, AccessToken(pair->access_token), RefreshToken(pair->refresh_token)};
        outcome = store_renewal(ctx, token, done->access, done->refresh);
      } else {
        outcome = tl::unexpected(pair.error());
      }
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
    if (done) flights.last = std::move(done);
    else if (!outcome && outcome.error().is(ErrorKind::Rejected))
      flights.refused = RenewalFlights::Refusal{token, outcome.error()};
    l.unlock();
    promise.set_value(outcome);
    return {std::move(outcome), token};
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

Renewal refresh_access_token(AuthContext& ctx, std::string_view server, const AccessToken& replacing) {
  auto renewal = renew_single_flight(ctx, server, replacing, true);
  if (renewal.token) refresh_log.info("Access token refreshed successfully");
  return renewal;
}

Renewal renew_session_tokens(AuthContext& ctx, std::string_view server, const AccessToken& replacing) {
  return renew_single_flight(ctx, server, replacing, false);
}

void finish_renewals_for_exit(AuthContext& ctx) {
  auto& flights = *ctx.renewals;
  std::shared_future<Outcome> in_flight;
  {
    std::scoped_lock l(flights.m);
    flights.ending = true;
    if (flights.token) in_flight = flights.outcome;
  }
  if (!in_flight.valid()) return;
  // The back end spent the refresh token as the request arrived: cut short, the renewal
  // would leave that spent token in "auth.json" and sign the user out at the next start.
  if (in_flight.wait_for(kRenewalLimit) != std::future_status::ready)
    refresh_log.warn("Ending before the token renewal in flight answered");
}

void resume_renewals(AuthContext& ctx) {
  auto& flights = *ctx.renewals;
  {
    std::scoped_lock l(flights.m);
    flights.ending = false;
  }
  flights.resumed.notify_all();
}

std::string describe_renewal_failure(const Error& error) {
  if (error.is(ErrorKind::Rejected)) return fmt::format("Rejected({})", error.status);
  if (error.is(ErrorKind::Unreachable)) return "Unreachable(" + debug_quoted(error.message) + ")";
  return "Other(" + debug_quoted(error.message) + ")";
}

}  // namespace mirovane::auth
