// Leveled logging to standard error, one line per record:
//   [2026-12-16T06:44:44Z INFO  mirovane_client_lib::audio] message
// The filter comes from MIROVANE_LOG ("info", "warn,mirovane_client_lib::audio=debug");
// unset means error lines only. MIROVANE_LOG_STYLE is "auto" (default), "always" or "never".
//
// Each .cpp names its target once, in a name of its own (the files of a library are
// compiled together in batches, where two loggers of one name would clash):
//   namespace { const mirovane::log::Logger capture_log{"mirovane_client_lib::audio"}; }
//   capture_log.info("Capture started at {} Hz", rate);
// Secrets are held in types of their own that have no formatter, so logging one does not
// compile; log their lengths instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mirovane::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Reads the two environment variables; safe to call again (tests do).
void init_from_env();
// Sets the filter directly, in the same syntax as MIROVANE_LOG.
void set_filter(std::string_view spec);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The line exactly as written to standard error (without colour and newline).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_seconds);

// Collects every written line (after filtering) while alive; lines still go to stderr.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // Lines whose message (the text after "] ") contains the needle.
  std::size_t count(std::string_view needle) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }

  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Debug, f, std::forward<A>(a)...);
  }

 private:
  template <class... A> void emit(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(l, target_)) return;
    write(l, target_, fmt::format(f, std::forward<A>(a)...));
  }
  std::string_view target_;
};

}  // namespace mirovane::log
