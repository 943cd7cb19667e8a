// Links that open the web site signed in (command generate_magic_link), and the rule for
// which addresses the program opens at all (command open_url).
#pragma once

#include <string>
#include <string_view>

#include "account/authed_request.hpp"

namespace mirovane::account {

// Each UTF-8 byte kept when it is an RFC 3986 unreserved character (A-Z a-z 0-9 - . _ ~),
// else written as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Asks "/auth/magic-token" for a one-time sign-in token (bearer token, no body, no
// renewal on 401) and answers "{scheme}://{server}/auth/magic-link?token={}&redirect={}".
// Blocks on the network: run on the blocking pool.
Result<std::string> generate_magic_link(auth::AuthContext& ctx, std::string_view redirect, RequestBounds bounds = {});

// An address the program may hand to the desktop: "https://…", "mailto:…", or a local
// web server "http://localhost" followed by a port (":" and digits), "/" or nothing, so
// that "http://localhost.evil.example/", "http://localhost@evil.example/" and
// "http://localhost:@evil.example/" stay closed.
bool may_open(std::string_view url);

// Command open_url: refuses with "Only https://, localhost, and mailto: URLs are allowed",
// else opens the address with the desktop's handler ("Failed to open URL: {}"). Waits for
// the launcher: run it on the blocking pool, not the main thread. The address (a magic
// link carries a sign-in token) is never logged.
Result<void> open_url(std::string_view url);

}  // namespace mirovane::account
