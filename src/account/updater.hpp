// Self-update from signed packages: the check against the update endpoint, the download
// with progress, the minisign verification and the install for the package kind this
// build was shipped as. Commands check_update, install_update (blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/events.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace mirovane::account {

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> body;

  static constexpr std::string_view record_name = "UpdateCheckResult";
  static inline const auto fields = std::make_tuple(json::required("available", &UpdateCheckResult::available),
                                                    json::optional("version", &UpdateCheckResult::version),
                                                    json::optional("body", &UpdateCheckResult::body));
};

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> content_length;

  static constexpr std::string_view record_name = "UpdateProgress";
  static inline const auto fields = std::make_tuple(json::required("downloaded", &UpdateProgress::downloaded),
                                                    json::optional("content_length", &UpdateProgress::content_length));
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}, {{bundle_type}}
  std::string pubkey;                  // minisign public key
  std::string current_version;
  std::string bundle_kind;             // "appimage", "deb", ... or "unknown"
  // The file an "appimage" install replaces: the running AppImage.
  std::optional<std::filesystem::path> appimage;
  // Plain http is refused except to a loopback host, and only when this is set (tests).
  bool allow_loopback_http = false;
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
};

// "deb", "rpm", "appimage", "msi", "nsis" or "unknown" for the marker's last three letters.
std::string bundle_kind_of(std::string_view marker);

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Asks the endpoint: none when there is no newer version (204, or not newer).
Result<std::optional<Update>> find_update(const UpdaterSettings& settings);

// Never fails: a check that cannot run answers "not available" (and logs why).
UpdateCheckResult check_update(const UpdaterSettings& settings);

// Checks again, downloads with an "update-progress" per received chunk, verifies both
// signatures, installs, sends "update-installed" and answers "Update {} installed".
// Nothing is replaced (or made executable) before the signature holds; a failure leaves
// the installed program as it was.
Result<std::string> install_update(const UpdaterSettings& settings, platform::EventBus& events);

}  // namespace mirovane::account
