/*
 * Judges from the text of an address alone, with no name lookup, whether it means this machine,
 * and builds URLs with the matching scheme. Both URL builders go through schemes_for, which asks
 * is_local_address to split off the port and check the host. Text that fails to parse counts as
 * not local and so gets the encrypted schemes.
 */
#include "auth/server_address.hpp"

#include <cctype>

#include <fmt/format.h>

namespace mirovane::auth {
namespace {

bool all_digits(std::string_view s) {
  // Empty text must fail here: std::stoi in the callers would throw on it.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A decimal part of a dotted quad: 0 to 255 without leading zeros.
bool octet(std::string_view s) {
  if (!all_digits(s) || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  return std::stoi(std::string(s)) <= 255;
}

bool loopback_ipv4(std::string_view host) {
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    auto dot = host.find('.');
    if (i < 3 && dot == std::string_view::npos) return false;
    parts[i] = host.substr(0, dot);
    host = i < 3 ? host.substr(dot + 1) : std::string_view();
    if (i == 3 && dot != std::string_view::npos) return false;
  }
  for (auto p : parts)
    if (!octet(p)) return false;
  return parts[0] == "127";
}

bool valid_port(std::string_view s) {
  // The length check comes first, so std::stoi never overflows; "99999" converts and then fails
  // the limit.
  return all_digits(s) && s.size() <= 5 && std::stoi(std::string(s)) <= 65535;
}

}  // namespace

bool is_local_address(std::string_view address) {
  std::string_view host = address;
  std::string_view port;
  bool has_port = false;
  // Tested before the search for ':', which would otherwise cut inside the brackets.
  if (address.rfind("[::1]", 0) == 0) {
    host = address.substr(0, 5);
    auto rest = address.substr(5);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
  } else if (auto colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    // A second colon stays in the port and fails the digit check, as does the empty port of
    // "localhost:".
    port = address.substr(colon + 1);
    has_port = true;
  }
  if (has_port && !valid_port(port)) return false;
  return host == "localhost" || host == "[::1]" || loopback_ipv4(host);
}

Schemes schemes_for(std::string_view address) {
  if (is_local_address(address)) return {"http", "ws"};
  return {"https", "wss"};
}

std::string web_url(std::string_view address, std::string_view path) {
  return fmt::format("{}://{}{}", schemes_for(address).web, address, path);
}

std::string socket_url(std::string_view address, std::string_view path) {
  return fmt::format("{}://{}{}", schemes_for(address).socket, address, path);
}

}  // namespace mirovane::auth
