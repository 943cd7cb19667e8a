#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mirovane::platform {
namespace fs = std::filesystem;
namespace {
std::string errno_text() { return std::strerror(errno); }
}  // namespace

Result<void> write_file_atomically(const fs::path& file, std::string_view bytes, unsigned mode) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", file.parent_path().string(), ec.message());
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return fail("cannot create a file in {}: {}", file.parent_path().string(), errno_text());
  auto cleanup = [&](std::string why) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(why));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("cannot write " + file.string() + ": " + errno_text());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return cleanup("cannot set the mode of " + file.string() + ": " + errno_text());
  if (::fsync(fd) != 0) return cleanup("cannot flush " + file.string() + ": " + errno_text());
  ::close(fd);
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    auto why = errno_text();
    ::unlink(tmpl.c_str());
    return fail("cannot replace {}: {}", file.string(), why);
  }
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace mirovane::platform

