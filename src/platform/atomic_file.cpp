/*
 * Replaces a file by way of a locked temporary one. The order carries the guarantee: write, set
 * the mode, flush, rename, then flush the directory. A failure up to the rename removes the
 * temporary file and leaves the old content alone.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/temp_file.hpp"

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kWriteMark = ".";  // ".auth.json.XXXXXX"

std::string errno_text() { return std::strerror(errno); }
}  // namespace

void remove_abandoned_writes(const fs::path& file) { remove_abandoned_temps(file, kWriteMark); }

Result<void> write_file_atomically(const fs::path& file, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", file.parent_path().string(), ec.message());
  remove_abandoned_writes(file);
  // In the same directory, because rename cannot cross file systems.
  auto temp = create_temp_beside(file, kWriteMark);
  if (!temp) return fail("cannot create a file in {}: {}", file.parent_path().string(), temp.error().message);
  const int fd = temp->fd;
  const std::string& tmpl = temp->path.native();
  // Callers build `why` before the call, so errno is read before unlink or close can change it.
  auto cleanup = [&](std::string why) {
    ::unlink(tmpl.c_str());
    ::close(fd);
    return fail(std::move(why));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: 4 of 10 leaves 6 for the next turn.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("cannot write " + file.string() + ": " + errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Unlike a mode given at creation, fchmod is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) return cleanup("cannot set the mode of " + file.string() + ": " + errno_text());
  // Flushed before the rename, or a crash could leave the new name on missing data.
  if (::fsync(fd) != 0) return cleanup("cannot flush " + file.string() + ": " + errno_text());
  // Still open, so still locked: no other program's clean-up takes it for a leftover.
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    return cleanup("cannot replace " + file.string() + ": " + errno_text());
  }
  ::close(fd);
  // Flushing the directory makes the rename itself last. A failure here is not reported, since the
  // new content is already in place.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace mirovane::platform
