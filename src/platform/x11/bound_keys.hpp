// Every spare key this process has bound, on every display, and the program's end, which
// leaves each keymap as the process found it (platform-internal: includes Xlib).
//
// Bindings outlive the process that made them: left bound, they type their characters for
// anyone pressing those keys, and the next run finds no blank keycode to type with. So:
// - Every keymap change typing makes is noted here, and written to a record file of this
//   process's own (one per process, locked while it runs) in a directory the program names.
// - The end closes the gate every typing operation goes through: operations in progress stop
//   between two keys (they check ending() at each key and in each wait) and put what they
//   sent on the server; the end waits for them at most kEndStop. It then waits for the
//   windows to read the keys sent, as a closing keyboard does, estimated (kEventBudget per
//   key event) and at most kEndRead, and blanks every key still bound as this process bound
//   it, on a connection of its own. Keys someone else rebound since stay as they are.
// - A run ended without that (SIGKILL, a crash) leaves its record unlocked: the next run
//   takes back, on its display, the keys that still hold exactly what the record says, and
//   leaves every other key alone.
//
// Any thread; the end runs on the thread that ends the program (a signal's, the main
// thread, or the one that saw the X server go).
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include <X11/Xlib.h>

#include "platform/result.hpp"
#include "platform/x11/readers.hpp"

namespace mirovane::platform::x11 {

struct SpareKey;

// How long the end waits for typing in progress to stop between two keys.
constexpr auto kEndStop = std::chrono::milliseconds(1000);
// How long the end waits, at most, for the windows to read the keys sent before it blanks
// the keys they may still have to look up.
constexpr auto kEndRead = std::chrono::milliseconds(500);

// A typing operation (typing, erasing, unbinding) on `display`: the end waits for it.
// Refused (false) once the end has begun.
class Operation {
 public:
  explicit Operation(const std::string& display);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  explicit operator bool() const { return admitted_; }
  // When a slow receiver would have read the keys this operation sent.
  void sent_until(Clock::time_point drained);

 private:
  bool admitted_ = false;
};

// Whether the program's end has begun: typing stops at the next key, with this error.
bool ending();
inline Error program_ending() { return Error{"typing stopped: the program is ending", ErrorKind::Cancelled}; }

// `keys` hold on `display` what they say now (width 0: blank). Called by every write to
// the keymap, once it is on the server.
void note_bound(const std::string& display, std::span<SpareKey* const> keys);

// Keeps the record of this process's bindings in `dir` from now on, and takes back on
// `dpy` the keys that runs which ended without their last steps left bound. Once, at start.
void keep_record(const std::filesystem::path& dir, Display* dpy);

// The end: stops typing, waits for reading, blanks every key this process bound. Once the
// X server is gone nothing is waited for. Afterwards no typing operation is admitted until
// carry_on.
void end_typing();

// A restart that did not happen: typing is admitted again.
void carry_on();

}  // namespace mirovane::platform::x11
