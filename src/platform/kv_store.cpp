#include "platform/kv_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/user_dirs.hpp"

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
const log::Logger store_log{"mirovane_client_lib"};
}  // namespace

// A file as last seen: a save elsewhere renames a new file over it, so another inode, or
// at least another size or time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Store::Shared {
  fs::path path;
  StoreOptions options;
  mutable std::mutex mutex;
  // The file as last read, with `changed` over it.
  json::Json data = json::Json::object();
  // Keys set or removed here since they were last saved: a key in `data` was set, one
  // missing from it removed.
  std::set<std::string> changed;
  // The file `data` was read from (none: there was no file); what a read compares with.
  std::optional<FileIdentity> seen;
  // That file is there but could not be read as a store.
  bool unreadable = false;
  // What the file must still hold for the unsaved changes to be written (none: always).
  SaveGuard guard;
  // A thread retries a save that another program's lock held up.
  bool retrying = false;
};

namespace {

std::mutex registry_mutex;
std::map<fs::path, std::shared_ptr<Store::Shared>>& registry() {
  // Never destroyed: stores are still saved while the process exits.
  static auto* r = new std::map<fs::path, std::shared_ptr<Store::Shared>>;
  return *r;
}

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<FileIdentity> identity_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

struct FileRead {
  std::optional<std::string> text;  // none: no file, or one that cannot be read
  std::optional<FileIdentity> identity;
  bool unreadable = false;  // there, but not read
};

// Closed on exec, as every file of ours: no program started meanwhile inherits the store.
// The identity is the opened file's, so it always belongs to the text read.
FileRead read_store_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, identity_at(path), errno != ENOENT};
  FileRead out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.identity = identity_of(st);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.unreadable = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!out.unreadable) out.text = std::move(text);
  return out;
}

// None when the file is there but holds no store.
std::optional<json::Json> parse_store(const fs::path& path, const FileRead& read) {
  if (!read.text && !read.unreadable) return json::Json::object();  // no file yet
  if (read.text) {
    auto parsed = json::parse(*read.text);  // refuses a file nested deeper than json::kMaxDepth
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  store_log.warn("Ignoring unreadable store file {}", path.string());
  return std::nullopt;
}

// Takes what was read of the file into the store, the unsaved changes kept over it. The
// caller holds the store's mutex.
void apply_read(Store::Shared& s, const FileRead& read, std::optional<json::Json> parsed) {
  s.unreadable = !parsed;
  s.seen = read.identity;
  // A file that is there but cannot be read now: what was read of it before stays, so a
  // save writes back every key it held, not only this program's changes.
  if (!parsed) return;
  auto data = std::move(*parsed);
  for (const auto& key : s.changed) {
    auto it = s.data.find(key);
    if (it == s.data.end()) data.erase(key);
    else data[key] = *it;
  }
  s.data = std::move(data);
}

// A file of the owner's alone found readable by others (an older program's, a copy, a
// restore) is narrowed at once, whatever it holds, not at its next save.
void narrow_to_owner(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) == 0)
      store_log.warn("{} was readable by others (mode {:o}); narrowed to its owner", file.string(), st.st_mode & 0777);
    else
      store_log.warn("{} is readable by others and cannot be narrowed: {}", file.string(), std::strerror(errno));
  }
  ::close(fd);
}

// Reads the file into the store, the unsaved changes kept over it. The caller holds the
// store's mutex.
void read_file(Store::Shared& s) {
  auto read = read_store_file(s.path);
  apply_read(s, read, parse_store(s.path, read));
}

// Reads the file again when it is no longer the one last read: another program saved.
void follow_file(Store::Shared& s) {
  if (identity_at(s.path) == s.seen) return;
  read_file(s);
}

// How long a save waits for another program's save to end before it answers that it
// could not save yet (and leaves the change to a retry). A save takes milliseconds; one
// that holds the lock for seconds is stopped or stalled on its disk.
constexpr std::chrono::seconds kLockPatience{2};
constexpr std::chrono::milliseconds kLockRetryInterval{20};

// The advisory lock every save of this program holds across its read, merge and write:
// on the directory, which every store's program can open, so no file is added beside the
// stores. No save writes without it: a write made beside another program's save would be
// undone by that save's rename, however late it comes.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& file) : fd_(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) error_ = errno;
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // One try; false while another program holds the lock (or it cannot be had: error()).
  bool try_take() {
    if (fd_ < 0) return false;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) error_ = errno;
      return false;
    }
  }
  // Tries until `deadline`.
  bool take_by(std::chrono::steady_clock::time_point deadline) {
    while (!try_take()) {
      if (error_ != 0 || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The cause when the lock cannot be had at all (0: another program holds it).
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

std::function<void()>& save_stall() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

// The read, merge and write of a save, under the directory lock the caller took while
// holding the store's mutex. Changes a guard no longer wants are dropped.
Result<void> write_locked(Store::Shared& s) {
  // Always read again, whatever the file's identity says: the write that follows must
  // carry every key another program stored.
  auto read = read_store_file(s.path);
  auto parsed = parse_store(s.path, read);
  // A file that cannot be read says nothing against the change; the write then fails.
  if (s.guard && parsed && !s.guard(*parsed)) {
    s.changed.clear();
    s.guard = nullptr;
    apply_read(s, read, std::move(parsed));
    return fail(ErrorKind::SessionChanged, "{} changed meanwhile; the change is dropped", s.path.string());
  }
  apply_read(s, read, std::move(parsed));
  if (auto& stall = save_stall()) stall();
  auto written = write_file_atomically(s.path, json::dump_pretty(s.data), s.options.owner_only ? 0600 : 0644);
  if (!written) return written;
  s.changed.clear();
  s.guard = nullptr;
  s.seen = identity_at(s.path);
  return {};
}

// Saves the store's changes as soon as the program that holds the directory lock lets go.
// The lock is only ever tried with the store's mutex held, never waited for while holding
// it, so the program's own saves and reads go on meanwhile.
void retry_until_saved(std::shared_ptr<Store::Shared> shared) {
  auto& s = *shared;
  for (;;) {
    std::this_thread::sleep_for(kLockRetryInterval);
    std::scoped_lock l(s.mutex);
    // With no change left, a save of this program wrote it meanwhile.
    if (!s.changed.empty()) {
      DirectoryLock lock(s.path);
      if (lock.try_take()) {
        if (auto r = write_locked(s); !r) store_log.warn("Saving {} later failed: {}", s.path.string(), r.error().message);
        else store_log.info("Saved {} once another program let go of its lock", s.path.string());
      } else if (lock.error() == 0) {
        continue;
      } else {
        store_log.error("Saving {} failed: its directory cannot be locked: {}", s.path.string(), std::strerror(lock.error()));
      }
    }
    // Under the same hold of the mutex: a save that finds the lock taken from now on
    // starts a retry of its own.
    s.retrying = false;
    return;
  }
}

}  // namespace

Result<Store> Store::open(const fs::path& file, StoreOptions options) {
  std::scoped_lock lock(registry_mutex);
  auto& reg = registry();
  auto it = reg.find(file);
  if (it != reg.end()) return Store(it->second);
  auto shared = std::make_shared<Shared>();
  shared->path = file;
  shared->options = options;
  // The process's first look at the file: what a save killed in an earlier run left
  // beside it (a copy of the store, with whatever secret it held) goes.
  remove_abandoned_writes(file);
  if (options.owner_only) narrow_to_owner(file);
  read_file(*shared);
  reg.emplace(file, shared);
  return Store(shared);
}

std::optional<json::Json> Store::get(std::string_view key) const {
  std::scoped_lock l(shared_->mutex);
  follow_file(*shared_);
  auto it = shared_->data.find(std::string(key));
  if (it == shared_->data.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  std::scoped_lock l(shared_->mutex);
  follow_file(*shared_);
  return shared_->data.contains(std::string(key));
}

void Store::set(std::string_view key, json::Json value) {
  std::scoped_lock l(shared_->mutex);
  shared_->guard = nullptr;
  std::string name(key);
  shared_->data[name] = std::move(value);
  shared_->changed.insert(std::move(name));
}

bool Store::remove(std::string_view key) {
  std::scoped_lock l(shared_->mutex);
  shared_->guard = nullptr;
  follow_file(*shared_);
  std::string name(key);
  bool was_there = shared_->data.erase(name) > 0;
  shared_->changed.insert(std::move(name));
  return was_there;
}

void Store::clear() {
  std::scoped_lock l(shared_->mutex);
  shared_->guard = nullptr;
  follow_file(*shared_);
  for (auto it = shared_->data.begin(); it != shared_->data.end(); ++it) shared_->changed.insert(it.key());
  shared_->data = json::Json::object();
}

void Store::revert(std::string_view key) {
  std::scoped_lock l(shared_->mutex);
  if (shared_->changed.erase(std::string(key)) > 0) read_file(*shared_);
}

std::vector<std::string> Store::keys() const {
  std::scoped_lock l(shared_->mutex);
  follow_file(*shared_);
  std::vector<std::string> out;
  for (auto it = shared_->data.begin(); it != shared_->data.end(); ++it) out.push_back(it.key());
  return out;
}

std::size_t Store::size() const {
  std::scoped_lock l(shared_->mutex);
  follow_file(*shared_);
  return shared_->data.size();
}

json::Json Store::snapshot() const {
  std::scoped_lock l(shared_->mutex);
  follow_file(*shared_);
  return shared_->data;
}

Result<void> Store::save() const {
  std::scoped_lock l(shared_->mutex);
  auto& s = *shared_;
  if (s.changed.empty()) {
    remove_abandoned_writes(s.path);
    return {};
  }
  std::error_code ec;
  fs::create_directories(s.path.parent_path(), ec);
  DirectoryLock lock(s.path);
  if (!lock.take_by(std::chrono::steady_clock::now() + kLockPatience)) {
    if (lock.error() != 0)
      return fail(ErrorKind::Storage, "the directory of {} cannot be locked: {}", s.path.string(), std::strerror(lock.error()));
    if (!s.retrying) {
      s.retrying = true;
      std::thread(retry_until_saved, shared_).detach();
    }
    store_log.warn("Saving {} waits for another program, which has held its directory's lock for {} s", s.path.string(),
                   kLockPatience.count());
    return fail(ErrorKind::Deferred,
                "another program has been saving in {} for {} s; the change is kept and saved as soon as it is done",
                s.path.parent_path().string(), kLockPatience.count());
  }
  return write_locked(s);
}

Result<void> Store::save(SaveGuard still_wanted) const {
  {
    std::scoped_lock l(shared_->mutex);
    shared_->guard = std::move(still_wanted);
  }
  return save();
}

bool Store::file_unreadable() const {
  std::scoped_lock l(shared_->mutex);
  follow_file(*shared_);
  return shared_->unreadable;
}

const fs::path& Store::path() const { return shared_->path; }

Result<fs::path> app_data_dir(std::string_view identifier) {
  auto base = user_dir(UserDir::Data);
  if (!base) return fail("the user's data directory cannot be resolved");
  return *base / std::string(identifier);
}

Result<Store> open_app_store(std::string_view identifier, std::string_view name, StoreOptions options) {
  auto dir = app_data_dir(identifier);
  if (!dir) return tl::unexpected(dir.error());
  return Store::open(*dir / std::string(name), options);
}

void set_save_stall_for_tests(std::function<void()> stall) { save_stall() = std::move(stall); }

void save_all_stores() {
  std::vector<std::shared_ptr<Store::Shared>> all;
  {
    std::scoped_lock lock(registry_mutex);
    for (auto& [_, s] : registry()) all.push_back(s);
  }
  for (auto& s : all) {
    if (auto r = Store(s).save(); !r) store_log.error("Saving {} failed: {}", s->path.string(), r.error().message);
  }
}

}  // namespace mirovane::platform
