// Key-value stores persisted as one pretty-printed JSON object per file. Every open of
// the same file within the process reaches one shared store, which locks itself, so any
// thread may open, read, set and save at any time. Saves replace the file atomically
// (atomic_file.hpp): a crash never leaves a torn file, and what a save killed half-way
// left beside it goes at the process's first open of the store and at every save.
//
// Other programs may keep the same file at the same time (the same user on a second
// display). A store shows what the file holds now, read again whenever it has been
// replaced since, with this process's unsaved changes over it; a save writes only the keys
// this process set or removed since they were last saved, over what the file holds at
// that moment, so it never undoes another program's write. The read, merge and write of
// a save happen under an advisory lock on the file's directory, which every store of this
// program takes, so two programs' saves never interleave, and no save writes without it.
// A save that waited 2 s for another program's lock answers Deferred: its changes stay,
// and a thread of the store saves them (reading the file again) as soon as the lock is
// let go.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace mirovane::platform {

// Saves every store of the process that has unsaved changes; a failure is logged as an
// error with its cause.
void save_all_stores();

// What a save's changes ask of the file as it is found under the lock (its store, before
// the changes; not asked of a file that cannot be read); when the answer is false the
// changes are dropped and the save answers SessionChanged.
using SaveGuard = std::function<bool(const json::Json& on_disk)>;

// Tests: called by every save once it holds the lock and has read the file, before it
// writes (a save stalled there, on a slow disk or in a stopped process).
void set_save_stall_for_tests(std::function<void()> stall);

struct StoreOptions {
  // The file is readable and writable by its owner alone: on create, on every save, and
  // as the process first opens it (a file found readable by others is narrowed then).
  bool owner_only = false;
};

class Store {
 public:
  // Opens (or joins) the store of `file`. An unreadable or unparsable file gives an empty
  // store, and so does one nested deeper than json::kMaxDepth, whose values every later
  // copy or save would walk by recursion; the file itself is only replaced by the next
  // save that has a change to write.
  static Result<Store> open(const std::filesystem::path& file, StoreOptions options = {});

  std::optional<json::Json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string_view key, json::Json value);
  // True when the key was there.
  bool remove(std::string_view key);
  // Removes every key the store shows now.
  void clear();
  // Forgets the unsaved change of `key`: it reads again as the file holds it.
  void revert(std::string_view key);
  std::vector<std::string> keys() const;
  std::size_t size() const;
  json::Json snapshot() const;
  // Writes the keys changed since they were last saved over what the file holds now;
  // with no change it writes nothing (what killed saves left beside it still goes). A
  // failed save keeps the changes for the next one. Errors: Deferred (another program
  // holds the lock; retried), Storage (the lock cannot be had), the write's own.
  Result<void> save() const;
  // The same, the changes written only while `still_wanted` holds for the file; the guard
  // stays with them until they are saved or changed again.
  Result<void> save(SaveGuard still_wanted) const;
  const std::filesystem::path& path() const;
  // The file is there but holds no store (unreadable, unparsable, too deep): the store
  // shows none of it.
  bool file_unreadable() const;

  struct Shared;

 private:
  friend void save_all_stores();
  explicit Store(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The per-user application data directory of `identifier`:
// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Opens the store `name` ("settings.json") in the data directory of `identifier`.
Result<Store> open_app_store(std::string_view identifier, std::string_view name, StoreOptions options = {});

}  // namespace mirovane::platform
