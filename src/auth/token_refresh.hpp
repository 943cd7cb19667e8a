// Renewal of the token pair against "/auth/refresh", keeping memory and "auth.json" in
// step. Used at start-up, by a dictation before it connects, and by the account requests.
//
// Every renewal goes through one flight per refresh token, decided under the flights'
// lock: there the caller reads the tokens the sign-in holds (memory; before the page has
// restored the sign-in, "auth.json"). When the held access token is no longer the one the
// caller means to replace, another renewal (or a sign-in) has already replaced it and the
// caller takes it. When a renewal of the held refresh token is under way, the caller waits
// for it and shares its failure, or looks again after its success, and after a failure
// because a new sign-in came meanwhile, whose tokens it then takes. The last success is
// kept with the refresh token it sent, so a caller that still holds that spent token takes
// its pair instead of sending it again; the last refusal (Rejected) likewise, so a caller
// that still holds the refused token shares the refusal. A renewal that ends after a
// logout, a forced logout or a new sign-in stores nothing, since the sign-in no longer
// holds the refresh token it sent. A renewed pair that "auth.json" cannot take stays in
// memory (the failed save is logged as an error; the next save writes the pair held then).
//
// Each blocks up to 5 seconds on the request: run it on the blocking pool, without
// holding the outer lock of the sign-in state.
//
// A failed renewal's kind, and the message that goes with it:
//   Rejected     the back end answered 401 or 403 (`status`): "Token refresh failed: HTTP {}"
//   Refused      any other status outside 200 to 299 (`status`): the same text
//   Unreachable  not sent, or no answer within the time limit: the transfer's own text
//   InvalidAnswer  a 2xx answer that is no token pair, or whose body did not arrive whole:
//                "Invalid refresh response: error decoding response body"
//   NotSignedIn  no refresh token to send: "No refresh token available"
//   SessionChanged  the session changed meanwhile: "Session changed during renewal"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/tokens.hpp"
#include "platform/result.hpp"

namespace mirovane::auth {

struct Renewal {
  Result<AccessToken> token;
  // The refresh token whose renewal gave this answer; none when nothing was sent for the
  // caller. A refusal ends the sign-in only while the sign-in still holds this token.
  std::optional<RefreshToken> sent;
};

// The start-up and streaming renewal, which logs its steps. `replacing` is the access
// token the caller holds and wants renewed.
Renewal refresh_access_token(AuthContext& ctx, std::string_view server, const AccessToken& replacing);

// The account requests' renewal, which logs nothing of its own (its callers log their
// lines). `replacing` is the access token the back end refused.
Renewal renew_session_tokens(AuthContext& ctx, std::string_view server, const AccessToken& replacing);

// For the last steps before the process ends without its destructors (_Exit, execv): from
// now on no renewal sends a refresh token, and one already sent is waited for until it
// has stored its answer, at most the renewal's own time limit (5 seconds). Any thread
// but a renewal's own; the caller holds no lock of the sign-in.
void finish_renewals_for_exit(AuthContext& ctx);
// Renewals go on again: the process did not end after all (a restart that failed).
void resume_renewals(AuthContext& ctx);

// A failed renewal as log lines show it: `Rejected(401)`, `Unreachable("...")`, and
// `Other("...")` for every other kind, the text quoted and escaped.
std::string describe_renewal_failure(const Error& error);

}  // namespace mirovane::auth
