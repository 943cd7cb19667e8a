// Another program of this user whose save of a store stalls while it holds the lock of the
// store's directory, as a program stopped there (or on a disk that takes seconds to flush)
// does: a program of its own makes its changes, saves, and stops itself once the save has
// the lock and has read the file, before it writes. resume() lets it write and end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/kv_store.hpp"

namespace mirovane::test {

// A key the other program sets to `value`, or removes when it has none.
struct StoreChange {
  std::string key;
  std::optional<json::Json> value;
};

class StalledSave {
 public:
  // Returns once the program is stopped with the lock held; throws when it does not get
  // there. It makes `changes` on its store of `file`.
  StalledSave(const std::filesystem::path& file, platform::StoreOptions options,
              const std::vector<StoreChange>& changes);
  ~StalledSave();
  StalledSave(const StalledSave&) = delete;
  StalledSave& operator=(const StalledSave&) = delete;
  // Lets the save write; true once the program ended after a save that succeeded.
  bool resume();

 private:
  pid_t pid_ = -1;
};

}  // namespace mirovane::test
