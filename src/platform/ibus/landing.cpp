#include "platform/ibus/landing.hpp"

#include <algorithm>

namespace mirovane::platform::ibus {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

// Takes `count` characters off the end of `s`; false where it has fewer.
bool drop_last(std::string& s, std::size_t count) {
  for (; count > 0; --count) {
    if (s.empty()) return false;
    std::size_t start = s.size() - 1;
    while (start > 0 && continuation(s[start])) --start;
    s.resize(start);
  }
  return true;
}

// The cursor's line in a report: GTK 4 reports the text from the line's start, and near
// the start also the end of the line before.
std::string_view line_of(std::string_view before) {
  const auto newline = before.rfind('\n');
  return newline == std::string_view::npos ? before : before.substr(newline + 1);
}

}  // namespace

void Landing::committed(std::string_view utf8) { changes_.push_back({std::string(utf8), 0, true}); }

void Landing::erased(std::size_t count) {
  if (count > 0) changes_.push_back({{}, count, true});
}

// The line before the cursor once the changes counted (with change `toggled` taken as the
// opposite) have landed on the confirmed one. A newline committed starts a line known
// whole; an erase reaching past what is known leaves only the end after it known.
Landing::Line Landing::expected(std::optional<std::size_t> toggled, std::pair<std::size_t, std::size_t> lost) const {
  Line line{base_.value_or(""), base_.has_value()};
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    const Change& c = changes_[i];
    if (c.counted == (toggled == i) || (i >= lost.first && i < lost.second)) continue;
    if (c.erase > 0) {
      if (!drop_last(line.text, c.erase)) line = {"", false};
      continue;
    }
    line.text += c.text;
    if (const auto newline = line.text.rfind('\n'); newline != std::string::npos) {
      line.text.erase(0, newline + 1);
      line.whole = true;
    }
  }
  return line;
}

namespace {
bool fits(std::string_view before, const std::string& text, bool whole) {
  return whole ? line_of(before) == text : before.ends_with(text);
}
}  // namespace

bool Landing::shows(std::string_view before) const {
  const Line line = expected();
  return fits(before, line.text, line.whole);
}

bool Landing::lacks_only_the_last(std::string_view before) const {
  if (changes_.empty() || changes_.back().erase > 0 || !changes_.back().counted) return false;
  const Line line = expected(changes_.size() - 1);
  return fits(before, line.text, line.whole) && !shows(before);
}

bool Landing::shows_the_last(std::string_view before) const {
  return !changes_.empty() && changes_.back().erase == 0 && before.ends_with(changes_.back().text);
}

bool Landing::confirms(std::string_view before) {
  if (!shows(before)) return false;
  base_ = std::string(line_of(before));
  changes_.clear();
  return true;
}

std::optional<Landing::Mend> Landing::mend(std::string_view report) {
  if (!base_) return std::nullopt;
  const std::string_view before = line_of(report);
  const Line target = expected();
  if (!target.whole) return std::nullopt;
  // The last change itself missing is what a report from before it shows too: only a
  // change before it, or one sent again, explains the line.
  bool explained = false;
  for (std::size_t i = 0; i < changes_.size() && !explained; ++i) {
    if (i + 1 == changes_.size() && changes_[i].counted) continue;
    const Line other = expected(i);
    explained = other.whole && other.text == before;
  }
  if (!explained) return std::nullopt;
  return mend_to(before, target.text);
}

std::optional<Landing::Mend> Landing::mend_caught_up(std::string_view report) {
  if (!base_) return std::nullopt;
  const std::string_view before = line_of(report);
  const Line target = expected();
  if (!target.whole) return std::nullopt;
  for (std::size_t from = 0; from < changes_.size(); ++from)
    for (std::size_t to = from + 1; to <= changes_.size(); ++to) {
      const Line other = expected(std::nullopt, {from, to});
      if (other.whole && other.text == before) return mend_to(before, target.text);
    }
  return std::nullopt;
}

// Erases back to where `line` parts from `target` and commits the rest of `target`.
Landing::Mend Landing::mend_to(std::string_view line, const std::string& target) const {
  std::size_t common = 0;
  while (common < line.size() && common < target.size() && line[common] == target[common]) ++common;
  while (common > 0 && (continuation(target[common]) || (common < line.size() && continuation(line[common])))) --common;
  return Mend{characters(line.substr(common)), target.substr(common)};
}

void Landing::mended(std::string_view before, const Mend& mend) {
  base_ = std::string(line_of(before));
  changes_.clear();
  erased(mend.erase);
  if (!mend.commit.empty()) committed(mend.commit);
}

std::optional<std::string> Landing::resend_last() {
  if (changes_.empty() || changes_.back().erase > 0 || !changes_.back().counted) return std::nullopt;
  changes_.back().counted = false;
  std::string text = changes_.back().text;
  committed(text);
  return text;
}

void Landing::forget() {
  base_.reset();
  changes_.clear();
}

}  // namespace mirovane::platform::ibus
