// Reading the expiry of an access token: strict base64url and the "exp" claim of a JSON
// Web Token, read without checking its signature (the back end checks it). Pure
// functions, any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/tokens.hpp"

namespace mirovane::auth {

// Strict base64url without padding (RFC 4648 section 5): no "=", unused bits zero.
std::optional<std::string> decode_base64url(std::string_view text);

// The "exp" claim; none when the token is not three parts, the payload is not strict
// unpadded base64url of a JSON object, or "exp" is not an integer that fits 64 signed bits.
std::optional<std::chrono::sys_seconds> jwt_exp(const AccessToken& token);

// Both renewing callers renew when the expiry is at most now plus 24 hours.
bool expires_within_a_day(std::chrono::sys_seconds exp, std::chrono::sys_seconds now);

}  // namespace mirovane::auth
