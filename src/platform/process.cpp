#include "platform/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger process_log{"mirovane_client_lib::process"};
std::vector<std::string> arguments;  // written once at start, before any other thread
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
  ::execv(path.c_str(), argv.data());
  process_log.error("Restart failed: {}", std::strerror(errno));
}

}  // namespace mirovane::platform
