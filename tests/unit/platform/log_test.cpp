/*
 * Pins down how a log line is laid out, which lines a filter spec admits, and that a capture holds
 * only admitted lines. Format and filter are checked from tables, where each row runs as its own
 * test under a name built from that row. The filter is state outside the test objects, so tests
 * that set it put back the empty spec before they end.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace mirovane::log {
namespace {

// The views point at string literals, which live as long as the program, so gtest can keep copies
// of the rows.
struct LineCase {
  Level level;
  std::string_view target, message, line;
};

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, MatchesTheFixedFormat) {
  const auto& c = GetParam();
  // 1797403484 = 2026-12-16T06:44:44Z
  EXPECT_EQ(format_line(c.level, c.target, c.message, 1797403484), c.line);
}

// Level names fill five columns: WARN and INFO get one extra space, ERROR and DEBUG none. An empty
// message still leaves the space after the bracket.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogLine,
    testing::Values(LineCase{Level::Error, "mirovane_client_lib", "boom", "[2026-12-16T06:44:44Z ERROR mirovane_client_lib] boom"},
                    LineCase{Level::Warn, "mirovane_client_lib::audio", "w", "[2026-12-16T06:44:44Z WARN  mirovane_client_lib::audio] w"},
                    LineCase{Level::Info, "t", "[ws] Connected", "[2026-12-16T06:44:44Z INFO  t] [ws] Connected"},
                    LineCase{Level::Debug, "t", "", "[2026-12-16T06:44:44Z DEBUG t] "}),
    mirovane::test::named_by(&LineCase::line));

struct FilterCase {
  std::string_view spec;
  Level level;
  std::string_view target;
  bool on;
};

class LogFilter : public testing::TestWithParam<FilterCase> {
 protected:
  // Runs even after a failed expectation, so no row's spec leaks into the next test.
  void TearDown() override { set_filter(""); }
};

TEST_P(LogFilter, AdmitsPerDirective) {
  const auto& c = GetParam();
  set_filter(c.spec);
  EXPECT_EQ(enabled(c.level, c.target), c.on) << c.spec << " " << c.target;
}

// The table is indexed by the level's number, so its order must follow Level. The first row reads
// "error mirovane_client_lib under unset".
std::string filter_label(const FilterCase& c) {
  constexpr std::string_view kLevels[] = {"", "error", "warn", "info", "debug", "trace"};
  return std::string(kLevels[static_cast<int>(c.level)]) + " " + std::string(c.target) + " under " +
         std::string(c.spec.empty() ? "unset" : c.spec);
}

INSTANTIATE_TEST_SUITE_P(
    Directives, LogFilter,
    testing::Values(FilterCase{"", Level::Error, "mirovane_client_lib", true},  // unset: error lines only
                    FilterCase{"", Level::Warn, "mirovane_client_lib", false},
                    FilterCase{"info", Level::Info, "mirovane_client_lib::audio", true},
                    FilterCase{"info", Level::Debug, "mirovane_client_lib::audio", false},
                    FilterCase{"warn,mirovane_client_lib::audio=debug", Level::Debug, "mirovane_client_lib::audio", true},
                    FilterCase{"warn,mirovane_client_lib::audio=debug", Level::Info, "mirovane_client_lib::auth", false},
                    // A directive names a module path, not any text prefix.
                    FilterCase{"error,mirovane_client_lib::a=trace", Level::Info, "mirovane_client_lib::audio", false},
                    FilterCase{"off", Level::Error, "x", false}),
    mirovane::test::numbered_by(filter_label));

TEST(LogCapture, SeesOnlyAdmittedLines) {
  set_filter("warn");
  Capture cap;
  const Logger lg{"mirovane_client_lib"};
  lg.info("hidden {}", 1);
  lg.warn("shown {}", 2);
  // Reset before the checks: a failing ASSERT_EQ returns at once and would skip it.
  set_filter("");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.count("shown 2"), 1u);
}

}  // namespace
}  // namespace mirovane::log
