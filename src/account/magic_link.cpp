/*
 * Builds the link that opens the web site signed in, and decides which addresses reach the
 * desktop. generate_magic_link trades the access token for a sign-in token by one POST and puts it
 * into the link together with the encoded redirect. open_url passes an address on only after
 * may_open has accepted it.
 */
#include "account/magic_link.hpp"

#include "account/billing.hpp"
#include "auth/server_address.hpp"
#include "platform/url_opener.hpp"

namespace mirovane::account {
namespace http = platform::http;

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Taken as unsigned because a plain char may be negative for bytes from 0x80 up, and the shift
    // below would then index outside the table.
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
                b == '_' || b == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      // The high half comes first: a space (0x20) gives "%20", and the two bytes of "é" (0xC3,
      // 0xA9) give "%C3%A9".
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

Result<std::string> generate_magic_link(auth::AuthContext& ctx, std::string_view redirect, RequestBounds bounds) {
  auto token = get_access_token(billing_area(), ctx);
  if (!token) return tl::unexpected(token.error());
  std::string server = get_server_url(ctx);
  auto schemes = auth::schemes_for(server);

  http::Request request;
  request.method = "POST";
  request.url = auth::web_url(server, "/auth/magic-token");
  request.headers.push_back({"Authorization", bearer(*token)});
  request.connect_timeout = bounds.connect;
  request.stall_timeout = bounds.stall;
  auto answer = http::send(request);
  if (!answer) return fail(ErrorKind::Unreachable, "Could not connect to server: {}", answer.error().message);
  if (!answer->success()) return tl::unexpected(refused_answer("Failed to generate magic token", *answer));
  // A body that was cut off is treated like one that does not parse; the empty error text is
  // replaced on the next line.
  auto body = answer->body_complete ? json::parse(answer->body) : Result<json::Json>(fail(""));
  if (!body) return fail(ErrorKind::InvalidAnswer, "Invalid response: {}", http::kDecodeError);
  if (!body->is_object()) return fail(ErrorKind::InvalidAnswer, "Missing token in response");
  auto it = body->find("token");
  if (it == body->end() || !it->is_string()) return fail(ErrorKind::InvalidAnswer, "Missing token in response");
  return fmt::format("{}://{}/auth/magic-link?token={}&redirect={}", schemes.web, server, it->get<std::string>(),
                     percent_encode(redirect));
}

bool may_open(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("mailto:")) return true;
  constexpr std::string_view local = "http://localhost";
  if (!url.starts_with(local)) return false;
  auto rest = url.substr(local.size());
  if (rest.empty() || rest.front() == '/') return true;
  if (rest.front() != ':') return false;
  // A port, then the path or the end: "http://localhost:@evil.example/" would name
  // evil.example as the host, with "localhost:" as its user name.
  rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  rest.remove_prefix(digits);
  return rest.empty() || rest.front() == '/';
}

Result<void> open_url(std::string_view url) {
  if (!may_open(url)) return fail(ErrorKind::InvalidInput, "Only https://, localhost, and mailto: URLs are allowed");
  if (auto opened = platform::open_with_desktop(url); !opened) return fail("Failed to open URL: {}", opened.error().message);
  return {};
}

}  // namespace mirovane::account
