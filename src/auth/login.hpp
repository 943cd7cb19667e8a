// Command "login": signs in with e-mail, password and an optional captcha proof.
// Blocks on the request: the command runs on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "auth/auth_context.hpp"
#include "platform/result.hpp"

namespace mirovane::auth {

struct LoginArgs {
  std::string email;
  std::string password;
  std::optional<std::string> captcha;  // null or absent: no proof
};

inline constexpr std::string_view kEmailNotVerified =
    "EMAIL_NOT_VERIFIED: Please verify your email before logging in. We've just sent you a new "
    "verification link \u2014 click the link in the email we sent you.";

// "Logged in", or the error text the page shows. On success the tokens are in memory and
// "auth.json", and "auth-changed" has gone out.
Result<std::string> login(AuthContext& ctx, const LoginArgs& args);

}  // namespace mirovane::auth
