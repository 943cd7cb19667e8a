/*
 * Gives the sign-in code its default clock, clamped at the epoch, and copies the server address
 * under its lock.
 */
#include "auth/auth_context.hpp"

#include <algorithm>

namespace mirovane::auth {

std::chrono::sys_seconds system_now() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return std::max(now, std::chrono::sys_seconds{});
}

std::string server_address(AuthContext& ctx) { return *ctx.server_url.lock(); }

}  // namespace mirovane::auth
