// Process-wide: the ALSA library prints its own errors to standard error unless told
// otherwise. Our layers report failures as values; the library's text goes to the
// debug log only. Safe to call from any thread, any number of times.
//
// alsa_error_kind: what an ALSA error code means to callers (AccessDenied for a device
// the system refuses us, else Failed).
#pragma once

#include "platform/result.hpp"

namespace mirovane::platform {
void quiet_alsa_library_errors();
ErrorKind alsa_error_kind(int code);
}
