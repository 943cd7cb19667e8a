/*
 * Finds when an access token expires by cutting out its middle part, decoding that as base64url
 * and reading "exp" from the JSON inside. Each step that fails gives an empty result, so a
 * malformed token and one without an expiry look the same to the caller.
 */
#include "auth/jwt.hpp"

#include <cstdint>
#include <limits>

#include "platform/json_record.hpp"

namespace mirovane::auth {
namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned value harmlessly, since at most the low 12 are
    // still needed. For "TQ", 19 and 16 make 1232; shifting out 4 spare bits gives 77, "M", and
    // those 4 bits are zero.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits of the last character that make no whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::chrono::sys_seconds> jwt_exp(const AccessToken& token) {
  std::string_view text = token.reveal();
  auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('.', first + 1);
  // Exactly two dots are accepted; an empty middle part passes here but then fails as JSON.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = decode_base64url(text.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto j = json::parse(*payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("exp");
  if (it == j->end()) return std::nullopt;
  std::int64_t seconds = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    seconds = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    seconds = it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

bool expires_within_a_day(std::chrono::sys_seconds exp, std::chrono::sys_seconds now) {
  // The bound is inclusive, and an expiry already past counts too.
  return exp <= now + std::chrono::hours(24);
}

}  // namespace mirovane::auth
