#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace mirovane::platform {
namespace {
std::string why() { return std::strerror(errno); }
}  // namespace

Result<FileReplacement> FileReplacement::beside(const std::filesystem::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return fail("{}: {}", target.string(), why());
  if (!S_ISREG(st.st_mode)) return fail("{}: not a regular file", target.string());
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return fail("{}: {}", target.parent_path().string(), why());
  return FileReplacement(target, pattern, fd);
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(std::exchange(o.fd_, -1)),
      committed_(std::exchange(o.committed_, true)) {}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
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
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail("{}: {}", target_.string(), why());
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
