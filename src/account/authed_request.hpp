// The account requests' shared road to the back end: the bearer token read from the
// sign-in in memory, one renewal of the tokens when the back end answers exactly 401,
// one repeat of the request with the new token (its answer is final), and the failure
// texts the interface shows. Written once; each module that uses it passes its area.
//
// Threads: every call blocks on the network; run it on the runtime's blocking pool
// (the asynchronous commands do), never on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/tokens.hpp"
#include "platform/http.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"

namespace mirovane::account {

// What differs between the modules: the tag their lines begin with, their log target,
// and what a refused renewal does beside failing with "Session expired".
struct AccountArea {
  enum class OnRefused {
    AuthRequired,        // "auth-required" with null, whatever the status
    ForcedLogoutOn401,   // 401: the forced logout; any other status: "auth-required" with null
  };
  std::string_view tag;  // "[billing]"
  const log::Logger& log;
  OnRefused on_refused;
};

// A request with no time limit of its own still gives up on a server that takes the
// connection and then goes silent, so it cannot hold a thread of the pool for ever.
struct RequestBounds {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::seconds stall{std::chrono::seconds(60)};
};

// The access token held in memory, or NotSignedIn "Not authenticated" (after a warning line).
Result<auth::AccessToken> get_access_token(const AccountArea& area, auth::AuthContext& ctx);
// A copy of the server address.
std::string get_server_url(auth::AuthContext& ctx);

// Renews the token pair after the back end refused `refused` (auth/token_refresh.hpp:
// one flight per refresh token, decided under its lock; a request that overlapped a
// renewal takes the access token it brought) and answers the new access token.
// Failures: NotSignedIn "No refresh token", Unreachable "Refresh request failed: {}",
// Rejected or Refused (with the status) "Session expired", InvalidAnswer "Invalid refresh
// response: {}", SessionChanged "Not authenticated" (signed out or in anew meanwhile:
// nothing was stored). A refusal signs out or asks for a sign-in only while the sign-in
// still holds the refresh token that was refused.
Result<auth::AccessToken> try_refresh_token(const AccountArea& area, auth::AuthContext& ctx,
                                            const auth::AccessToken& refused);

// The Authorization header's value: the one place an account request reveals the token.
std::string bearer(const auth::AccessToken& token);

// GET or PUT of `path` with the bearer token; a PUT carries `body` as compact JSON.
// Answers the final answer, whatever its status, or "Not authenticated", Unreachable
// "Could not connect to server: {}" and the renewal's failures.
Result<platform::http::Response> authenticated_request(const AccountArea& area, auth::AuthContext& ctx,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<json::Json>& body = std::nullopt,
                                                       RequestBounds bounds = {});

inline Result<platform::http::Response> authenticated_get(const AccountArea& area, auth::AuthContext& ctx,
                                                           std::string_view path, RequestBounds bounds = {}) {
  return authenticated_request(area, ctx, "GET", path, std::nullopt, bounds);
}
inline Result<platform::http::Response> authenticated_put(const AccountArea& area, auth::AuthContext& ctx,
                                                           std::string_view path, const json::Json& body,
                                                           RequestBounds bounds = {}) {
  return authenticated_request(area, ctx, "PUT", path, body, bounds);
}

// "{refused} ({status text}): {body text}" for an answer outside 200 to 299: Rejected
// for 401 and 403, else Refused, with the status.
Error refused_answer(std::string_view refused, const platform::http::Response& answer);

// The final answer as record R: 2xx reads the body ("Invalid server response: {}" when it
// is unreadable or not the record), any other status fails with refused_answer.
template <class R>
Result<R> read_answer(const platform::http::Response& answer, std::string_view refused) {
  if (!answer.success()) return tl::unexpected(refused_answer(refused, answer));
  auto invalid = [] { return fail(ErrorKind::InvalidAnswer, "Invalid server response: {}", platform::http::kDecodeError); };
  if (!answer.body_complete) return invalid();
  auto record = json::read_record<R>(answer.body);
  if (!record) return invalid();
  return std::move(*record);
}

}  // namespace mirovane::account
