// Renewal of the access token against "/auth/refresh", keeping "auth.json" and memory in
// step. Used at start-up and by a dictation before it connects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "auth/auth_context.hpp"

namespace mirovane::auth {

// The "exp" claim of a JSON Web Token, read without checking its signature; none when
// the token is not three parts, the payload is not strict unpadded base64url of a JSON
// object, or "exp" is not an integer that fits 64 signed bits.
std::optional<std::int64_t> jwt_exp(std::string_view token);

// Strict base64url without padding (RFC 4648 section 5): no "=", unused bits zero.
std::optional<std::string> decode_base64url(std::string_view text);

// Both renewing callers renew when the expiry is at most now plus 24 hours.
bool expires_within_a_day(std::int64_t exp, std::int64_t now);

struct RefreshError {
  struct Rejected { std::uint16_t status; };
  struct Unreachable { std::string text; };
  struct Other { std::string text; };
  std::variant<Rejected, Unreachable, Other> value;

  // `Rejected(401)`, `Unreachable("...")`, `Other("...")`, the text quoted and escaped.
  std::string debug() const;
};

// Trades the refresh token stored in "auth.json" for a new pair, written to "auth.json"
// and memory, and answers the new access token. Blocks up to 5 seconds on the request:
// run it on the blocking pool, without holding the outer lock of the sign-in state.
//
// Only one renewal per refresh token runs at a time: a caller that finds its token's
// renewal under way waits for it and shares its outcome. A renewal that ends after a
// logout, a forced logout or a new sign-in stores nothing, since the stored refresh token
// is no longer the one it sent.
tl::expected<std::string, RefreshError> refresh_access_token(AuthContext& ctx, std::string_view server);

// How a renewal of the account requests failed, kept apart so each caller can choose
// its own texts and reactions.
struct RenewalFailure {
  enum class Kind {
    NoToken,         // no refresh token in memory
    Unreachable,     // not sent, or no answer within the time limit; `text` says which
    Refused,         // a status outside 200 to 299; `status` holds it
    InvalidAnswer,   // a 2xx answer that is no token pair, or whose body did not arrive whole
    SessionChanged,  // a logout, forced logout or new sign-in happened meanwhile: nothing stored
    Store,           // "auth.json" could not be read or saved; `text` says which
  };
  Kind kind;
  std::uint16_t status = 0;
  std::string text;
};

// The renewal of the account requests: trades the refresh token held in memory for a new
// pair, kept in "auth.json" and in memory exactly as `refresh_access_token` keeps it, and
// sharing its single flight per refresh token. Blocks up to 5 seconds; same threads.
tl::expected<std::string, RenewalFailure> renew_session_tokens(AuthContext& ctx, std::string_view server);

}  // namespace mirovane::auth
