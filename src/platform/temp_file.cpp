#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kUniquePart = 6;  // the XXXXXX that mkostemp fills
// A new file is lost to a cleaner only when the cleaner opened it before its lock was
// taken; a few tries outlast any run of such bad luck.
constexpr int kCreateTries = 8;

std::string temp_prefix(const fs::path& target, std::string_view mark) {
  return "." + target.filename().string() + std::string(mark);
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + kUniquePart && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

// Whether `path` still names the file open as `fd`: after a rename or a removal it names
// another file, or none.
bool still_named(int fd, const fs::path& path) {
  struct stat open{}, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

Result<TempFile> create_temp_beside(const fs::path& target, std::string_view mark) {
  const std::string pattern = (target.parent_path() / (temp_prefix(target, mark) + std::string(kUniquePart, 'X'))).string();
  for (int i = 0; i < kCreateTries; ++i) {
    std::string path = pattern;
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A cleaner that opened the file before the lock was taken removed it: another one.
      if (still_named(fd, path)) return TempFile{path, fd};
    } else if (errno != EWOULDBLOCK) {
      // A file system without locks: no cleaner can lock the file either, so none removes it.
      return TempFile{path, fd};
    }
    ::close(fd);
  }
  return fail(std::string(std::strerror(EAGAIN)));
}

void remove_abandoned_temps(const fs::path& target, std::string_view mark) {
  const std::string prefix = temp_prefix(target, mark);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const fs::path& path = entry.path();
    if (!is_temp_name(path.filename().string(), prefix)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace mirovane::platform
