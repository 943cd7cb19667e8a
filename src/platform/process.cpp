#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library_env.hpp"
#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger process_log{"mirovane_client_lib::process"};
std::vector<std::string> arguments;  // written once at start, before any other thread

// Every descriptor past the standard three ends at exec: the stores' files, sockets and
// whatever a library opened without the flag. Only the exec: a failed one leaves the
// process as it was.
void close_others_on_exec() {
  if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;  // a kernel before 5.11
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}
}  // namespace

void remember_command_line(int argc, char** argv) { arguments.assign(argv, argv + argc); }

void restart_program(const std::optional<std::filesystem::path>& program) {
  std::string path = program ? program->string() : std::string("/proc/self/exe");
  std::vector<std::string> args = arguments;
  if (args.empty()) args.push_back(path);
  if (program) args[0] = path;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = user_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  close_others_on_exec();
  ::execve(path.c_str(), argv.data(), envp.data());
  process_log.error("Restart failed: {}", std::strerror(errno));
}

}  // namespace mirovane::platform
