/*
 * Turns a request path into a response from the embedded files. serve_page_file settles on a key
 * first, then takes the media type and, for HTML, the security policy from that key rather than
 * from the requested path.
 */
#include "context/page_server.hpp"

#include <string>

namespace mirovane::context {

std::string_view media_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/v1.2/logo" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  auto ext = path.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},      {"htm", "text/html"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},         {"json", "application/json"},
      {"svg", "image/svg+xml"},   {"png", "image/png"},        {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},    {"woff", "font/woff"},       {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"webp", "image/webp"},    {"jpg", "image/jpeg"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

platform::SchemeResponse serve_page_file(const AppContext& ctx, std::string_view path) {
  std::string key(path);
  std::optional<std::string> body = ctx.files.get(key);
  for (const char* suffix : {".html", "/index.html"}) {
    if (body) break;
    std::string candidate = std::string(path) + suffix;
    // key follows the file found, so "/help" answered by "/help.html" is sent as text/html.
    if ((body = ctx.files.get(candidate))) key = candidate;
  }
  // An unknown path gets the main document, not a 404, even when it names a script or image.
  if (!body) {
    key = "/index.html";
    body = ctx.files.get(key);
  }
  platform::SchemeResponse r;
  // Reached only when "/index.html" itself is missing or does not decode.
  if (!body) {
    r.status = 404;
    r.media_type = "text/plain";
    return r;
  }
  r.media_type = std::string(media_type_for(key));
  r.body = std::move(*body);
  if (r.media_type == "text/html") r.headers.emplace_back("Content-Security-Policy", policy_for_document(ctx, key));
  return r;
}

}  // namespace mirovane::context
