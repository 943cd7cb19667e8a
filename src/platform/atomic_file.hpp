// Writes a whole file so that readers and a crash see the old content or the new one,
// never a torn file: a temporary file beside it (created 0600, so a secret is never
// readable by others), flushed to disk, then renamed over it. The temporary file stays
// locked while it is written (temp_file.hpp), so what a write killed half-way left behind
// (a copy of a secret, too) is told from a write in progress in any running program, and
// removed. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

// Creates the parent directories as needed; `mode` is the file's mode once written. The
// leftovers of earlier writes of `file` go first.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode);

// Removes what writes of `file` that never finished left beside it; writes in progress,
// here or in another program, keep theirs.
void remove_abandoned_writes(const std::filesystem::path& file);

}  // namespace mirovane::platform
