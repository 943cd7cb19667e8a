// What may stand in a request header, for every layer that sends one (HTTP, the WebSocket
// handshake): a name or value that breaks these rules would let a caller's data add
// headers or end the head early, so it is refused before a byte is sent.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace mirovane::platform {

// An RFC 9110 token: letters, digits and !#$%&'*+-.^_`|~, at least one (also a method).
inline bool valid_header_name(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// No control byte but horizontal tab, no DEL.
inline bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace mirovane::platform
