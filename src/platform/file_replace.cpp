#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace mirovane::platform {
namespace {
std::string why() { return std::strerror(errno); }

constexpr std::string_view kTempMark = ".new-";
constexpr std::size_t kTempSuffix = 6;  // the XXXXXX that mkostemp fills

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

// Temporary files beside `target` from an earlier run that ended before removing them
// (up to a whole package each); ours in progress stay.
void remove_leftovers(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + std::string(kTempMark);
  auto& u = unfinished();
  std::scoped_lock l(u.m);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kTempSuffix || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); }))
      continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || u.paths.count(entry.path().string())) continue;
    ::unlink(entry.path().c_str());
  }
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
  remove_leftovers(target);
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + std::string(kTempMark) +
                                                 std::string(kTempSuffix, 'X'))).string();
  auto& u = unfinished();
  std::scoped_lock l(u.m);
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return fail("{}: {}", target.parent_path().string(), why());
  u.paths.insert(pattern);
  return FileReplacement(target, pattern, fd);
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)),
      committed_(std::exchange(o.committed_, true)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (committed_ || temp_.empty()) return;
  auto& u = unfinished();
  std::scoped_lock l(u.m);
  // Gone already when an exit removed it; the name may have been taken again since.
  if (u.paths.erase(temp_.string())) ::unlink(temp_.c_str());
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
  ::close(std::exchange(fd_, -1));
  {
    // Under the lock, an exit either removes the temporary file first or finds it renamed.
    auto& u = unfinished();
    std::scoped_lock l(u.m);
    if (!u.paths.count(temp_.string())) return fail("{}: {}", temp_.string(), std::strerror(ENOENT));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("{}: {}", target_.string(), why());
    u.paths.erase(temp_.string());
  }
  committed_ = true;
  // The rename itself reaches the disk with the directory.
  int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace mirovane::platform
