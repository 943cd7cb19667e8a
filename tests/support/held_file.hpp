// A file held by another running process, as a write in progress holds its temporary
// file (platform/temp_file.hpp): while a HeldFile lives, a child process keeps the file
// open with an exclusive flock(2) lock; it is ended by its id when the object goes.
#pragma once

#include <filesystem>

namespace mirovane::test {

class HeldFile {
 public:
  // Returns once the lock is held; throws when it cannot be taken.
  explicit HeldFile(const std::filesystem::path& file);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int pid_ = -1;
};

}  // namespace mirovane::test
