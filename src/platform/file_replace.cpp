#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/temp_file.hpp"

namespace mirovane::platform {
namespace {
std::string why() { return std::strerror(errno); }

constexpr std::string_view kReplacementMark = ".new-";

// The temporary files of this process's replacements in progress. Never destroyed: a
// download on another thread may still end while the process exits.
struct Unfinished {
  std::mutex m;
  std::set<std::string> paths;
};
Unfinished& unfinished() {
  static auto* u = new Unfinished;
  return *u;
}
}  // namespace

void remove_unfinished_replacements() {
  auto& u = unfinished();
  std::scoped_lock l(u.m);
  for (const auto& p : u.paths) ::unlink(p.c_str());
  u.paths.clear();
}

Result<FileReplacement> FileReplacement::beside(const std::filesystem::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail("{}: {}", target.string(), why());
  if (!S_ISREG(st.st_mode)) return fail("{}: not a regular file", target.string());
  // Left by a run that ended before removing them (up to a whole package each); those of
  // replacements in progress, here or in another running program, are held and stay.
  remove_abandoned_temps(target, kReplacementMark);
  auto& u = unfinished();
  std::scoped_lock l(u.m);
  auto temp = create_temp_beside(target, kReplacementMark);
  if (!temp) return fail("{}: {}", target.parent_path().string(), temp.error().message);
  u.paths.insert(temp->path.string());
  return FileReplacement(target, temp->path, temp->fd);
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)),
      committed_(std::exchange(o.committed_, true)) {}

FileReplacement::~FileReplacement() {
  if (!committed_ && !temp_.empty()) {
    auto& u = unfinished();
    std::scoped_lock l(u.m);
    // Gone already when an exit removed it; the name may have been taken again since.
    if (u.paths.erase(temp_.string())) ::unlink(temp_.c_str());
  }
  // Closed last: held until removed, the file is never taken for another's leftover.
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileReplacement::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}: {}", temp_.string(), why());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FileReplacement::commit() {
  struct stat st{};
  if (::stat(target_.c_str(), &st) != 0) return fail("{}: {}", target_.string(), why());
  if (::fchmod(fd_, st.st_mode & 07777) != 0) return fail("{}: {}", temp_.string(), why());
  if (::fsync(fd_) != 0) return fail("{}: {}", temp_.string(), why());
  {
    // Under the lock, an exit either removes the temporary file first or finds it renamed.
    auto& u = unfinished();
    std::scoped_lock l(u.m);
    if (!u.paths.count(temp_.string())) return fail("{}: {}", temp_.string(), std::strerror(ENOENT));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("{}: {}", target_.string(), why());
    u.paths.erase(temp_.string());
  }
  committed_ = true;
  // Closed only once renamed: until then the open file holds the lock that tells other
  // programs' clean-up it is in progress.
  ::close(std::exchange(fd_, -1));
  // The rename itself reaches the disk with the directory.
  int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace mirovane::platform
