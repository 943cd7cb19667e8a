/*
 * Sends account requests with the bearer token and recovers once from a 401. authenticated_request
 * takes the token from get_access_token, builds and sends the request, and on 401 hands that same
 * token to try_refresh_token, then sends a newly built request with the token that comes back. A
 * failed transfer becomes Unreachable, while a status other than that first 401 goes back as an
 * answer for the caller to judge. refused_answer turns such an answer into an Error in one shared
 * form.
 */
#include "account/authed_request.hpp"

#include "auth/server_address.hpp"
#include "auth/token_refresh.hpp"
#include "auth/token_store.hpp"

namespace mirovane::account {
namespace http = platform::http;

Result<auth::AccessToken> get_access_token(const AccountArea& area, auth::AuthContext& ctx) {
  // The guard is held until the return, so the check for a sign-in, the look at the stored tokens
  // and the reading of the slot all see the same sign-in.
  auto outer = ctx.auth.lock();  // a poisoned lock is used all the same
  if (!*outer) {
    area.log.warn("{} auth_state is None \u2014 should never happen after init", area.tag);
    return fail(ErrorKind::NotSignedIn, "Not authenticated");
  }
  // What another program stored since comes first: its sign-out ends the sign-in here
  // before the token goes out.
  (void)auth::held_tokens(ctx, *outer);
  auto token = auth::read_slot((*outer)->access_token);
  if (!token) {
    area.log.warn("{} access_token is None \u2014 token never stored or was cleared", area.tag);
    return fail(ErrorKind::NotSignedIn, "Not authenticated");
  }
  // Only the token's length goes into the log, not its text.
  area.log.info("{} access_token found (len={})", area.tag, token->size());
  return std::move(*token);
}

std::string get_server_url(auth::AuthContext& ctx) { return auth::server_address(ctx); }

Result<auth::AccessToken> try_refresh_token(const AccountArea& area, auth::AuthContext& ctx,
                                            const auth::AccessToken& refused) {
  auto renewal = auth::renew_session_tokens(ctx, get_server_url(ctx), refused);
  if (renewal.token) return std::move(*renewal.token);
  const auto& e = renewal.token.error();
  switch (e.kind) {
    case ErrorKind::NotSignedIn: return fail(ErrorKind::NotSignedIn, "No refresh token");
    case ErrorKind::Unreachable: return fail(ErrorKind::Unreachable, "Refresh request failed: {}", e.message);
    case ErrorKind::SessionChanged: return fail(ErrorKind::SessionChanged, "Not authenticated");
    case ErrorKind::Rejected:
    case ErrorKind::Refused:
      // A refusal speaks only for the sign-in that sent its refresh token: once that one
      // is gone (signed out, perhaps signed in anew), the refusal ends nothing.
      if (area.on_refused == AccountArea::OnRefused::ForcedLogoutOn401 && e.status == 401) {
        // Without a sent refresh token there is no sign-in to tie the refusal to, so nothing is
        // ended and no event goes out; the caller still gets "Session expired".
        if (renewal.sent) auth::session_expired(ctx, *renewal.sent);
      } else if (renewal.sent && auth::holds_refresh_token(ctx, *renewal.sent)) {
        // Under ForcedLogoutOn401 a 403 lands here too, and so leaves the sign-in in place.
        ctx.events.emit("auth-required", json::Json(nullptr));
      }
      // Only the text is replaced: kind and status pass through, so a caller can still tell a 401
      // from another refusal.
      return fail(Error{"Session expired", e.kind, e.status});
    default:
      // InvalidAnswer: the renewal's own text says what went wrong.
      return tl::unexpected(e);
  }
}

namespace {

// Builds each attempt from nothing. Reusing the first request for the repeat would push a second
// Authorization header behind the one with the refused token.
http::Request build(std::string_view method, const std::string& url, const auth::AccessToken& token,
                    const std::optional<json::Json>& body, RequestBounds bounds) {
  // json_request is given the method and address already; the two assignments below are what fills
  // the plain Request made when there is no body.
  http::Request r = body ? http::json_request(std::string(method), url, *body) : http::Request{};
  r.method = std::string(method);
  r.url = url;
  r.headers.push_back({"Authorization", bearer(token)});
  r.connect_timeout = bounds.connect;
  r.stall_timeout = bounds.stall;
  return r;
}

}  // namespace

Result<http::Response> authenticated_request(const AccountArea& area, auth::AuthContext& ctx, std::string_view method,
                                             std::string_view path, const std::optional<json::Json>& body,
                                             RequestBounds bounds) {
  auto token = get_access_token(area, ctx);
  if (!token) return tl::unexpected(token.error());
  std::string url = auth::web_url(get_server_url(ctx), path);
  area.log.info("{} {} {} (token len={})", area.tag, method, url, token->size());

  auto first = http::send(build(method, url, *token, body, bounds));
  if (!first) return fail(ErrorKind::Unreachable, "Could not connect to server: {}", first.error().message);
  area.log.info("{} {} {} \u2192 {}", area.tag, method, url, first->status);
  // Only 401 leads to a renewal. A 403 or a 500 is returned here as a successful Result, so
  // callers must look at the status themselves.
  if (first->status != 401) return std::move(*first);

  area.log.warn("{} Got 401, attempting token refresh...", area.tag);
  auto renewed = try_refresh_token(area, ctx, *token);
  if (!renewed) return tl::unexpected(renewed.error());
  area.log.info("{} Refresh succeeded, retrying {} {}", area.tag, method, url);
  auto retry = http::send(build(method, url, *renewed, body, bounds));
  if (!retry) return fail(ErrorKind::Unreachable, "Could not connect to server: {}", retry.error().message);
  area.log.info("{} Retry {} {} \u2192 {}", area.tag, method, url, retry->status);
  return std::move(*retry);
}

std::string bearer(const auth::AccessToken& token) { return "Bearer " + token.reveal(); }

Error refused_answer(std::string_view refused, const http::Response& answer) {
  auto status = static_cast<std::uint16_t>(answer.status);
  bool rejected = status == 401 || status == 403;
  return Error{fmt::format("{} ({}): {}", refused, http::status_text(answer.status), http::body_text(answer)),
               rejected ? ErrorKind::Rejected : ErrorKind::Refused, status};
}

}  // namespace mirovane::account
