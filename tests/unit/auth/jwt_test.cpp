/*
 * Checks how the expiry time is read from an access token, how strictly its base64url text is
 * decoded, and when a token counts as due for renewal. The compile-time checks come first and keep
 * the token types apart from plain text and from each other. The small encoder below builds
 * payloads for the table, while hand-written tokens cover spellings it would not produce.
 */
#include "auth/jwt.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mirovane::auth {
namespace {
using std::chrono::sys_seconds;
using Seconds = std::chrono::seconds;

// A token that reached a log line would be written out whole.
static_assert(!fmt::is_formattable<AccessToken>::value, "an access token must not be loggable");
static_assert(!fmt::is_formattable<RefreshToken>::value, "a refresh token must not be loggable");
static_assert(!std::is_convertible_v<AccessToken, std::string_view>);
static_assert(!std::is_convertible_v<std::string, AccessToken>, "a text becomes a token only on purpose");
// With one shared type, passing a refresh token where an access token belongs would compile.
static_assert(!std::is_same_v<AccessToken, RefreshToken>);

// Writes no padding. For "ab" the 16 bits give 011000, 010110 and a rest of 0010, which is filled
// up with zeros to 001000: "YWI".
std::string b64url(std::string_view s) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    // Older bits may run off the top of the accumulator, since at most 12 low bits are still
    // needed.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// Only the payload varies. The first and last parts are fixed text, and the table shows that even
// "h" and "s" will do there.
std::string token_with(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + b64url(payload) + ".sig"; }

struct ExpCase {
  const char* name;
  std::string token;
  std::optional<std::int64_t> exp;
};

class JwtExp : public testing::TestWithParam<ExpCase> {};

TEST_P(JwtExp, ReadsOnlyAnIntegerClaim) {
  auto exp = jwt_exp(AccessToken(GetParam().token));
  EXPECT_EQ(exp ? std::optional(exp->time_since_epoch().count()) : std::nullopt, GetParam().exp);
}

// The claim must be written as an integer that fits 64 bits: 1e9 is refused although its value is
// whole, and one above the largest is refused, not wrapped. A token needs exactly three parts.
// Changing the final Q (010000) to R (010001) sets one of the unused bits.
INSTANTIATE_TEST_SUITE_P(
    Table, JwtExp,
    testing::Values(ExpCase{"Plain", token_with(R"({"exp":1700000000})"), 1700000000},
                    ExpCase{"Negative", token_with(R"({"exp":-5})"), -5},
                    ExpCase{"Largest", token_with(R"({"exp":9223372036854775807})"), INT64_MAX},
                    ExpCase{"TooLarge", token_with(R"({"exp":9223372036854775808})"), std::nullopt},
                    ExpCase{"Fraction", token_with(R"({"exp":12.5})"), std::nullopt},
                    ExpCase{"Exponent", token_with(R"({"exp":1e9})"), std::nullopt},
                    ExpCase{"Text", token_with(R"({"exp":"1700000000"})"), std::nullopt},
                    ExpCase{"Missing", token_with(R"({"sub":"x"})"), std::nullopt},
                    ExpCase{"NotAnObject", token_with("[1]"), std::nullopt},
                    ExpCase{"NotJson", token_with("{exp"), std::nullopt},
                    ExpCase{"TwoParts", "a." + b64url(R"({"exp":1})"), std::nullopt},
                    ExpCase{"FourParts", token_with(R"({"exp":1})") + ".x", std::nullopt},
                    // {"exp":10} is 10 bytes: "eyJleHAiOjEwfQ", whose last character
                    // carries four unused bits.
                    ExpCase{"Unpadded", "h.eyJleHAiOjEwfQ.s", 10},
                    ExpCase{"Padded", "h.eyJleHAiOjEwfQ==.s", std::nullopt},
                    ExpCase{"NonZeroTrailingBits", "h.eyJleHAiOjEwfR.s", std::nullopt},
                    ExpCase{"StandardAlphabet", "h.eyJleHAiOjEwfQ+/.s", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64Url, RejectsLoosenessThatOtherDecodersAllow) {
  EXPECT_EQ(decode_base64url("YWI"), "ab");
  EXPECT_FALSE(decode_base64url("YWJ"));   // unused bits set
  EXPECT_FALSE(decode_base64url("YWI="));  // padding
  EXPECT_FALSE(decode_base64url("Y"));     // no whole byte
  // The characters - and _ stand for 62 and 63, so with 8 as 60 the bits spell fb ff and two
  // unused zeros.
  EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff", 2));
}

// A day is 86400 seconds: an expiry exactly that far ahead is inside the window, one second more
// is outside, and a time already past is inside.
TEST(RenewalWindow, IncludesExactlyOneDay) {
  auto at = [](std::int64_t s) { return sys_seconds(Seconds(s)); };
  EXPECT_TRUE(expires_within_a_day(at(1000 + 86400), at(1000)));
  EXPECT_FALSE(expires_within_a_day(at(1000 + 86401), at(1000)));
  EXPECT_TRUE(expires_within_a_day(at(-1), at(1000)));
  // The largest possible time must not wrap around and look like the past.
  EXPECT_FALSE(expires_within_a_day(at(std::numeric_limits<std::int64_t>::max()), at(1000)));
}

}  // namespace
}  // namespace mirovane::auth
