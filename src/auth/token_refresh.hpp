// Renewal of the token pair against "/auth/refresh", keeping "auth.json" and memory in
// step. Used at start-up, by a dictation before it connects, and by the account requests.
//
// Both entry points share one renewal per refresh token: a caller that finds its token's
// renewal under way waits for it and shares its outcome. A renewal that ends after a
// logout, a forced logout or a new sign-in stores nothing, since the stored refresh token
// is no longer the one it sent. Each blocks up to 5 seconds on the request: run it on the
// blocking pool, without holding the outer lock of the sign-in state.
//
// A failed renewal's kind, and the message that goes with it:
//   Rejected     the back end answered 401 or 403 (`status`): "Token refresh failed: HTTP {}"
//   Refused      any other status outside 200 to 299 (`status`): the same text
//   Unreachable  not sent, or no answer within the time limit: the transfer's own text
//   InvalidAnswer  a 2xx answer that is no token pair, or whose body did not arrive whole:
//                "Invalid refresh response: error decoding response body"
//   NotSignedIn  no refresh token to send: "No refresh token available"
//   SessionChanged  the session changed meanwhile: "Session changed during renewal"
//   Storage      "auth.json" could not be read or saved: "Store error: {}", "Store save error: {}"
#pragma once

#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/tokens.hpp"
#include "platform/result.hpp"

namespace mirovane::auth {

// Sends the refresh token stored in "auth.json" and answers the new access token.
Result<AccessToken> refresh_access_token(AuthContext& ctx, std::string_view server);

// Sends the refresh token held in memory (the account requests' renewal, which logs
// nothing of its own: its callers log their lines).
Result<AccessToken> renew_session_tokens(AuthContext& ctx, std::string_view server);

// A failed renewal as log lines show it: `Rejected(401)`, `Unreachable("...")`, and
// `Other("...")` for every other kind, the text quoted and escaped.
std::string describe_renewal_failure(const Error& error);

}  // namespace mirovane::auth
