// The program's own command line, kept at start so the program can start itself again.
#pragma once

#include <filesystem>
#include <optional>

namespace mirovane::platform {

// Called once by the entry point, before anything else runs.
void remember_command_line(int argc, char** argv);

// Replaces the running process with `program` (the running executable when none) and the
// remembered arguments, in the environment the program received (library_env.hpp) and
// with no descriptor but the standard three. Returns only when that fails.
void restart_program(const std::optional<std::filesystem::path>& program);

}  // namespace mirovane::platform
