// Started by process_test: records its arguments, then starts itself again once through
// restart_program, so the test can see the second run got the same arguments.
#include <fstream>
#include <string>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  mirovane::platform::remember_command_line(argc, argv);
  std::string record = argv[1];
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? "|" : "") + argv[i];
  std::size_t runs = 0;
  {
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) ++runs;
  }
  std::ofstream(record, std::ios::app) << line << "\n";
  if (runs == 0) mirovane::platform::restart_program(std::nullopt);
  return runs == 0 ? 3 : 0;  // 3: the restart did not happen
}
