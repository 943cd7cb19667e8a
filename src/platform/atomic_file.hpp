// Writes a whole file so that readers and a crash see the old content or the new one,
// never a torn file: a temporary file beside it (created 0600, so a secret is never
// readable by others), flushed to disk, then renamed over it. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

// Creates the parent directories as needed; `mode` is the file's mode once written.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

}  // namespace mirovane::platform
