// Serves the embedded interface under app://localhost: exact path, then with ".html",
// then with "/index.html", else the document "/index.html"; HTML documents carry the
// security policy with their script hashes.
#pragma once

#include <string_view>

#include "context/app_context.hpp"
#include "platform/webview_shell.hpp"

namespace mirovane::context {

std::string_view media_type_for(std::string_view path);
platform::SchemeResponse serve_page_file(const AppContext& ctx, std::string_view path);

}  // namespace mirovane::context
