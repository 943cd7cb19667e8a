// Which schemes reach the back end: plain "http"/"ws" for a server on this machine,
// "https"/"wss" for every other. Every back-end URL is the scheme, "://", the server
// address exactly as stored, and the path.
#pragma once

#include <string>
#include <string_view>

namespace mirovane::auth {

struct Schemes {
  std::string_view web;
  std::string_view socket;
};

// Local only when the host is exactly "localhost", an IPv4 literal in 127.0.0.0/8 or
// "[::1]", followed by the end of the text or ":" and a port. A name that merely begins
// with "localhost" or "127." (localhost.example.org, 127.0.0.1.example.org) is not local,
// so passwords and tokens never travel in the clear to another host.
bool is_local_address(std::string_view address);
Schemes schemes_for(std::string_view address);

// "{web scheme}://{address}{path}"
std::string web_url(std::string_view address, std::string_view path);
// "{socket scheme}://{address}{path}"
std::string socket_url(std::string_view address, std::string_view path);

}  // namespace mirovane::auth
