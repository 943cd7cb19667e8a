/*
 * Routes the ALSA library's own messages to the debug log and sorts its error codes into the kinds
 * callers act on.
 */
#include "platform/alsa_errors.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <alsa/asoundlib.h>

#include "platform/log.hpp"

namespace mirovane::platform {
namespace {
const log::Logger alsa_log{"mirovane_client_lib::audio"};

void to_debug_log(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  // Asked first, so that no message is formatted when debug logging is off.
  if (!log::enabled(log::Level::Debug, alsa_log.target())) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  alsa_log.debug("alsa {}:{} {}: {}{}{}", file ? file : "?", line, function ? function : "?", text,
           err ? ": " : "", err ? snd_strerror(err) : "");
}
}  // namespace

void quiet_alsa_library_errors() {
  static std::once_flag once;
  // The handler is global to the process, hence installed once.
  std::call_once(once, [] { snd_lib_error_set_handler(to_debug_log); });
}

// ALSA returns errno values negated, hence the minus signs.
ErrorKind alsa_error_kind(int code) {
  return code == -EACCES || code == -EPERM ? ErrorKind::AccessDenied : ErrorKind::Failed;
}

}  // namespace mirovane::platform
