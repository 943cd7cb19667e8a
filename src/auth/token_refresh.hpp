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

}  // namespace mirovane::auth
