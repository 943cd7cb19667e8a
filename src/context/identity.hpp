// Build-time identity of the program, shared by the context and the product modules.
#pragma once

#include <string_view>

namespace mirovane::context {

inline constexpr std::string_view kProductName = "Mirovane";
inline constexpr std::string_view kVersion = "0.1.67";
inline constexpr std::string_view kIdentifier = "com.mirovane.client";
// The preferences file in the data directory of kIdentifier.
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kPackageName = "mirovane-client";
inline constexpr std::string_view kDescription = "Mirovane voice dictation desktop client";
inline constexpr std::string_view kAuthors = "Mirovane";
// The default back-end endpoint: a bare host name, reached over https and wss.
inline constexpr std::string_view kDefaultBackendHost = "api.mirovane.com";

}  // namespace mirovane::context
