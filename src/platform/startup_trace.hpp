// Marks along the start-up, from main to the first page call, for the start-up benchmark
// and for anyone asking why a start was slow. Each mark is one debug line of the target
// "mirovane_client_lib::startup":
//   startup: <step>: 123.4 ms after main (monotonic 4567.890 ms)
// The monotonic clock lets a parent that timed the exec place the marks on its own clock.
// Any thread; the first call (from main) sets the zero.
#pragma once

#include <string_view>

namespace mirovane::platform {

void startup_mark(std::string_view step);

}  // namespace mirovane::platform
