// Temporary files beside a file that a write replaces, named ".<name><mark>XXXXXX". Each
// writer holds an exclusive flock(2) lock on its temporary file from creation until the
// file is renamed over its target or removed, and the kernel drops the lock however the
// writer ends: a file nobody holds is what a killed or crashed writer left behind, one
// held is a write in progress, in this process or in another running program. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

struct TempFile {
  std::filesystem::path path;
  int fd = -1;  // the caller's to close, once the file is renamed or removed
};

// Creates the file (mode 0600, closed on exec) and takes its lock. The error's message is
// the system's reason alone.
Result<TempFile> create_temp_beside(const std::filesystem::path& target, std::string_view mark);

// Removes the temporary files of `target` made with `mark` that no writer holds.
void remove_abandoned_temps(const std::filesystem::path& target, std::string_view mark);

}  // namespace mirovane::platform
