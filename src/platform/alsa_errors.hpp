// Process-wide: the ALSA library prints its own errors to standard error unless told
// otherwise. Our layers report failures as values; the library's text goes to the
// debug log only. Safe to call from any thread, any number of times.
#pragma once

namespace mirovane::platform {
void quiet_alsa_library_errors();
}
