// Replaces a file atomically: the new content goes into a private temporary file in the
// same directory (mode 0600, so nothing can run it while it is incomplete); commit gives
// it the mode of the file it replaces, flushes it to disk and renames it over that file.
// Dropped without commit, the temporary file is removed and the target never changes.
// An exit or restart that runs no destructor removes the temporary files in progress with
// remove_unfinished_replacements; leftovers of a run that could not (a crash, a kill) are
// removed by the next replacement of the same file. The temporary file stays locked while
// its replacement is in progress (temp_file.hpp): another running program replacing the
// same file never takes it for a leftover.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

// Removes the temporary file of every replacement not committed yet; they stay open and
// writable, but a later commit fails. For the last steps before _Exit or execv. Any thread.
void remove_unfinished_replacements();

class FileReplacement {
 public:
  static Result<FileReplacement> beside(const std::filesystem::path& target);
  FileReplacement(FileReplacement&& o) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  Result<void> write(std::string_view bytes);
  Result<void> commit();

 private:
  FileReplacement(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace mirovane::platform
