// A program in a terminal receiving typed text as a shell's line editor does, for the
// typing tests: it reads its terminal raw, DEL (BackSpace) erasing the last character and
// CR (Return) a newline. Arguments: the file it reports to, the file it takes commands
// from (both FIFOs the test made), and the milliseconds it spends on each character (a
// busy program). It writes "W <the terminal's window id>" once started, then "T <its text
// in hex>" after every character it handles, and empties itself on the line "clear".
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void report(FILE* out, const std::string& text) {
  std::string line = "T ";
  for (unsigned char c : text) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    line += hex;
  }
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

void erase_last(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  FILE* out = std::fopen(argv[1], "w");
  // Open for writing too, so the FIFO never reads as hung up between two writers.
  int commands = open(argv[2], O_RDWR);
  if (!out || commands < 0) return 2;
  const auto busy = std::chrono::milliseconds(std::atoi(argv[3]));
  termios raw{};
  if (tcgetattr(0, &raw) != 0) return 2;
  cfmakeraw(&raw);
  tcsetattr(0, TCSANOW, &raw);
  const char* window = std::getenv("WINDOWID");
  std::fprintf(out, "W %s\n", window ? window : "0");
  std::fflush(out);
  std::string text, pending_command;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {commands, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return 1;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(chunk[i]);
        if (busy.count() > 0 && (c & 0xC0) != 0x80) std::this_thread::sleep_for(busy);
        if (c == 0x7F || c == 0x08)
          erase_last(text);
        else if (c == '\r')
          text.push_back('\n');
        else
          text.push_back(static_cast<char>(c));
        // Each character is shown as it is handled, as a line editor echoes it: a chunk
        // read behind a long backlog takes seconds to work through.
        if (i + 1 == n || (static_cast<unsigned char>(chunk[i + 1]) & 0xC0) != 0x80) report(out, text);
      }
    }
    if (fds[1].revents & POLLIN) {
      char chunk[256];
      ssize_t n = read(commands, chunk, sizeof chunk);
      if (n > 0) pending_command.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending_command.find('\n')) != std::string::npos;
           pending_command.erase(0, eol + 1))
        if (pending_command.compare(0, eol, "clear") == 0) {
          text.clear();
          report(out, text);
        }
    }
  }
}
