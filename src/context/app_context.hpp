// The application context: the constant record the shell runs with. Nothing in it is
// read from disk, the environment or the settings; "server_url" moves neither the
// security policy nor the update endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context/access_rules.hpp"
#include "context/embedded_files.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::context {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // base64 of a minisign public-key file
  // Plain http to this machine for the package: only a test build's loopback back end.
  bool allow_loopback_http = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemVer package_version;
  std::string identifier;
  std::string dev_url;
  platform::WindowSpec main_window;
  std::string security_policy;  // the six directives, before the script hashes are added
  std::vector<std::string> icon_list;
  UpdaterConfig updater;
  AccessTable access;
  EmbeddedFileTable files;
};

// The six directives as one text.
std::string base_security_policy();
// The policy sent with an HTML document: the document's script hashes added to script-src.
std::string policy_for_document(const AppContext& ctx, std::string_view document_path);

// The raw values the context is built from, so a build with a broken value can be tried.
struct ContextSource {
  std::string version = "0.1.67";
  std::string dev_url = "http://localhost:1420/";
  std::string window_pattern = "main";
};

// Builds the context; throws when a value does not parse (the start-up treats that as fatal).
AppContext build_context(const ContextSource& source = {});

// The 32 x 32 RGBA default window icon (4,096 bytes): the mark in white on near-black.
std::vector<std::uint8_t> default_window_icon();

// The bundle-kind marker the packaging step overwrites; its last three letters name the kind.
extern const char kBundleMarker[28];

}  // namespace mirovane::context
