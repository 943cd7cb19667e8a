/*
 * Builds a test name in one pass, holding each underscore back until another part follows, so
 * separators at either end of the text add nothing.
 */
#include "support/case_names.hpp"

#include <cctype>

#include <fmt/format.h>

namespace mirovane::test {

std::string name_from(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  std::string out;
  bool gap = false;
  auto put = [&](std::string_view part) {
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += part;
  };
  for (std::size_t i = 0; i < text.size() && out.size() < kLongest;) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) put(std::string_view(&text[i], 1));
      else gap = true;
      ++i;
      continue;
    }
    // A UTF-8 sequence; a stray byte stands for itself.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Keeps the lead byte's payload bits: for E2 82 AC, `extra` is 2, E2 & 0F gives 2, and the
    // next bytes make it 82, then 20AC.
    char32_t cp = extra ? c & (0x3F >> extra) : c;
    std::size_t j = i + 1;
    for (; j < text.size() && j <= i + static_cast<std::size_t>(extra); ++j)
      cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    gap = gap || !out.empty();
    put(fmt::format("U{:04X}", static_cast<std::uint32_t>(cp)));
    gap = true;
    i = j;
  }
  // The loop checks the length before adding a part, so the last one can overshoot.
  if (out.size() > kLongest) out.resize(kLongest);
  return out.empty() ? "Empty" : out;
}

}  // namespace mirovane::test
