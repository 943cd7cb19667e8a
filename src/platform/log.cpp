/*
 * Filters records by target and level, formats them and hands them to one shared stderr sink. A
 * filter spec becomes a list of directives sorted by prefix length, of which enabled() obeys the
 * first match. write() itself does not filter, so a caller asks enabled() first, as Logger does.
 * Captures register a pointer to their line buffer in the shared state, and write() appends to
 * each what the sink prints, without colour and newline. Directives and captures have separate
 * locks, so threads can read the filter side by side.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace mirovane::log {
namespace {

// Indexed by the value of Level, which starts at 1, hence the empty first entry. Names are padded
// to five characters so that the targets line up.
constexpr std::string_view kPadded[] = {"", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

// "[<time> <LEVEL> <target>] " in front of the message; the level is the coloured span.
void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 long long unix_seconds, std::size_t* level_begin, std::size_t* level_end) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  out += '[';
  out += stamp;
  out += ' ';
  // Into an empty `out`, '[', a 20-character stamp and a space put the level at offsets 22 to 27.
  if (level_begin) *level_begin = out.size();
  out += kPadded[static_cast<int>(level)];
  if (level_end) *level_end = out.size();
  out += ' ';
  out += target;
  out += "] ";
  out += message;
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    std::size_t b = 0, e = 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    append_line(line, from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), secs, &b, &e);
    // The colour sink reads this range after formatting to place its escape codes. spdlog declares
    // both fields mutable, so they can be set through the const reference.
    msg.color_range_start = b;
    msg.color_range_end = e;
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

struct Directive {
  std::string prefix;  // empty: the default
  int max_level;       // 0 = off
};

struct State {
  std::shared_mutex mutex;
  // Until set_filter() runs, error lines of every target pass and nothing else.
  std::vector<Directive> directives{{"", static_cast<int>(Level::Error)}};
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
  std::mutex capture_mutex;
  // Not owned: each pointer leads into a living Capture, whose destructor takes it out again.
  std::vector<std::vector<std::string>*> captures;
};

State& state() {
  static State* s = [] {
    auto* st = new State;  // lives for the whole process: loggers run in static destructors too
    st->sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    st->sink->set_formatter(std::make_unique<LineFormatter>());
    return st;
  }();
  return *s;
}

std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A prefix matches whole path segments only: "a::b" matches "a::b" and "a::b::c", but not "a::bc".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

// Starts from errors only, then applies the comma-separated parts. "warn,x=debug" ends as {"x", 4}
// and {"", 2}: target x passes up to debug, the others up to warn. Of several bare levels the last
// one wins, and a part with an unknown level after '=' is dropped.
void set_filter(std::string_view spec) {
  std::vector<Directive> dirs{{"", static_cast<int>(Level::Error)}};
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) dirs[0].max_level = *lvl;
      else dirs.push_back({std::string(part), static_cast<int>(Level::Trace)});  // a bare target: all levels
    } else if (auto lvl = parse_level(trim(part.substr(eq + 1)))) {
      dirs.push_back({std::string(trim(part.substr(0, eq))), *lvl});
    }
  }
  // Longest prefix first, so the most specific directive decides.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  // The new list is complete before the lock is taken, so loggers wait only for the move.
  std::unique_lock lock(state().mutex);
  state().directives = std::move(dirs);
}

void init_from_env() {
  const char* filter = std::getenv("MIROVANE_LOG");
  set_filter(filter ? filter : "");
  const char* style = std::getenv("MIROVANE_LOG_STYLE");
  std::string_view s = style ? style : "auto";
  auto mode = s == "always" ? spdlog::color_mode::always
            : s == "never"  ? spdlog::color_mode::never
                            : spdlog::color_mode::automatic;
  // A style other than "always" and "never" ends up as automatic, where the sink decides by the
  // terminal.
  state().sink->set_color_mode(mode);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(state().mutex);
  // The first match settles it, even if a shorter prefix would let the record through: with
  // "info,x=error" a warning of x is dropped. Of two equal prefixes the one named first in the
  // spec decides.
  for (const auto& d : state().directives)
    if (target_matches(target, d.prefix)) return static_cast<int>(level) <= d.max_level;
  return false;
}

std::string format_line(Level level, std::string_view target, std::string_view message, long long unix_seconds) {
  std::string line;
  append_line(line, level, target, message, unix_seconds, nullptr, nullptr);
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& st = state();
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  {
    std::scoped_lock lock(st.capture_mutex);
    if (!st.captures.empty()) {
      // The time is taken from the message the sink gets, so captured and printed lines carry the
      // same second.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
      auto line = format_line(level, target, message, secs);
      for (auto* c : st.captures) c->push_back(line);
    }
  }
  st.sink->log(msg);
}

struct Capture::Impl {
  std::vector<std::string> lines;
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
  std::scoped_lock lock(state().capture_mutex);
  state().captures.push_back(&impl_->lines);
}

Capture::~Capture() {
  {
    std::scoped_lock lock(state().capture_mutex);
    auto& v = state().captures;
    // impl_ is freed only after this body, so write() can no longer reach the buffer by the time
    // it goes.
    v.erase(std::remove(v.begin(), v.end(), &impl_->lines), v.end());
  }
}

std::vector<std::string> Capture::lines() const {
  std::scoped_lock lock(state().capture_mutex);
  return impl_->lines;
}

std::size_t Capture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& l : lines()) {
    // The first "] " ends the line's prefix, so a needle found only in the level or target is not
    // counted.
    auto pos = l.find("] ");
    if (pos != std::string::npos && l.find(needle, pos + 2) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace mirovane::log
