/*
 * Assembles the record the shell runs with and derives the policy text for each HTML document from
 * it. build_context first checks the version, development URL and window pattern of its source,
 * throwing on a bad one, then fills in the window, base policy, updater and access table. The
 * updater's build-time values go in last, over the shipped ones. Later, policy_for_document copies
 * the finished base policy and adds the hashes from the embedded file table, leaving the context
 * unchanged.
 */
#include "context/app_context.hpp"

#include <cmath>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "context/identity.hpp"

// A test build compiles this file again with its own endpoint and key (tests/CMakeLists.txt);
// the program users run is built without them and keeps the shipped values below.
#ifndef MIROVANE_UPDATE_ENDPOINT
#define MIROVANE_UPDATE_ENDPOINT ""
#endif
#ifndef MIROVANE_UPDATE_PUBKEY
#define MIROVANE_UPDATE_PUBKEY ""
#endif
#ifndef MIROVANE_UPDATE_LOOPBACK_HTTP
#define MIROVANE_UPDATE_LOOPBACK_HTTP false
#endif

namespace mirovane::context {

// Patched by the packaging step: 24 characters of prefix, then DEB, RPM, APP, MSI or NSS.
const char kBundleMarker[28] = "__MIROVANE_BUNDLE_KIND__APP";

// The page can connect only to its own origin and this host, so another back end needs a change
// here as well.
std::string base_security_policy() {
  const std::string host(kDefaultBackendHost);
  return fmt::format(
      "default-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' asset: https://asset.localhost; connect-src 'self' https://{0} wss://{0}; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
      host);
}

std::string policy_for_document(const AppContext& ctx, std::string_view document_path) {
  std::string policy = ctx.security_policy;
  std::string scripts, styles;
  // Each hash brings its own leading space, so it can be inserted straight after the last source
  // of a directive.
  for (const auto& h : ctx.files.hashes_for(document_path)) (h.kind == HashKind::Script ? scripts : styles) += " " + h.value;
  auto add = [&](std::string_view directive, const std::string& extra) {
    if (extra.empty()) return;
    auto pos = policy.find(directive);
    if (pos == std::string::npos) return;
    auto end = policy.find(';', pos);
    // Inserts before the directive's ';', or at the end of the text for script-src, which comes
    // last and has none.
    policy.insert(end == std::string::npos ? policy.size() : end, extra);
  };
  add("script-src", scripts);
  add("style-src", styles);
  return policy;
}

namespace {

// Takes exactly three numbers without leading zeros: "0.1.67" gives {0, 1, 67}, while "01.2.3" and
// "1.2.3-beta" throw.
SemVer parse_semver(const std::string& text) {
  static const std::regex re(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) throw std::runtime_error("the package version is not a semantic version");
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

void check_url(const std::string& text) {
  static const std::regex re(R"(^[a-zA-Z][a-zA-Z0-9+.-]*://[^/\s?#]+(/[^\s]*)?$)");
  if (!std::regex_match(text, re)) throw std::runtime_error("the development URL is not an absolute URL");
}

void check_glob(const std::string& pattern) {
  int depth = 0;
  for (char c : pattern) {
    if (c == '[') ++depth;
    // Stops at a ']' that closes nothing, leaving depth at -1; otherwise "a]b[" would return to 0
    // and pass.
    if (c == ']' && --depth < 0) break;
  }
  if (pattern.empty() || depth != 0) throw std::runtime_error("the window pattern is not a glob pattern");
}

}  // namespace

std::vector<std::uint8_t> default_window_icon() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4);
  // Five rounded bars of a sound wave, white on a near-black square.
  const int heights[5] = {8, 16, 22, 14, 10};
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      std::uint8_t v = 0x14;
      for (int b = 0; b < 5; ++b) {
        int cx = 8 + b * 4, half = heights[b] / 2;
        // Doubling y keeps the centre, 15.5, in whole numbers. Height 8 asks for |2y - 31| <= 8,
        // which is rows 12 to 19, eight in all.
        if (x >= cx - 1 && x <= cx && std::abs(2 * y - 31) <= 2 * half) v = 0xFF;
      }
      auto* p = &px[(y * n + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 0xFF;
    }
  return px;
}

AppContext build_context(const ContextSource& source) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = source.version;
  ctx.identifier = std::string(kIdentifier);
  ctx.dev_url = source.dev_url;
  check_url(ctx.dev_url);
  ctx.package_version = parse_semver(source.version);
  check_glob(source.window_pattern);

  ctx.main_window.label = "main";
  ctx.main_window.title = std::string(kProductName);
  ctx.main_window.width = 960;
  ctx.main_window.height = 600;
  ctx.main_window.min_width = 960;
  ctx.main_window.min_height = 600;
  ctx.main_window.center = true;
  ctx.main_window.page = "index.html";
  ctx.main_window.icon_rgba = default_window_icon();
  // Must equal the side of the square that default_window_icon draws.
  ctx.main_window.icon_size = 32;

  ctx.security_policy = base_security_policy();
  ctx.icon_list = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                   "icons/icon.ico"};
  // fmt halves doubled braces, so four in the source leave the two that the endpoint template
  // needs.
  ctx.updater.endpoints = {fmt::format("https://{}/api/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                                       kDefaultBackendHost)};
  // The deployment's minisign public key (the key line's base64, as a minisign .pub file).
  ctx.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEQ3OTg3MkQ4QUUyQzk3NTQKUldSVWx5eXUySEtZMTVtSFJGZ3ZGd0pS"
      "bzVqUHJ2dnpJeGRHcjlmL3l5Q1h0d0Y2dGJPVWVMZFQK";
  // Replaces the whole list, so a build with its own endpoint never also asks the shipped one.
  if (constexpr std::string_view endpoint = MIROVANE_UPDATE_ENDPOINT; !endpoint.empty())
    ctx.updater.endpoints = {std::string(endpoint)};
  if (constexpr std::string_view pubkey = MIROVANE_UPDATE_PUBKEY; !pubkey.empty()) ctx.updater.pubkey = pubkey;
  ctx.updater.allow_loopback_http = MIROVANE_UPDATE_LOOPBACK_HTTP;
  ctx.access = shipped_access_table();
  return ctx;
}

}  // namespace mirovane::context
