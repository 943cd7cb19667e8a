/*
 * Checks the captcha solver at three levels: the key derivation, the search for the first counter
 * whose key has the wanted prefix, and the whole exchange with a loopback back end. One nonce and
 * salt pair runs through the golden table and the proof tests, so counters 26 and 241 from the
 * direct search reappear inside the proofs. An exchange ends in a proof, in a success that holds
 * no value, or in an error whose text names the captcha.
 */
#include "auth/captcha.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "auth_harness.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
using namespace std::chrono_literals;
using test::Reply;

// Reads two digits at a time, so "a1b2" gives the bytes a1 and b2. The text needs an even length:
// a lone last digit would become a byte of its own.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string tohex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte above 7f still gives indices from 0 to 15: ba
  // splits into 11 and 10.
  for (unsigned char c : bytes) (out += d[c >> 4]) += d[c & 15];
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  // Decoding yields three bytes for four characters, so a buffer as long as the text is enough.
  // For "YWI=" the count is 3, and the one padding mark then takes off the last byte, leaving
  // "ab".
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

TEST(DeriveKey, MatchesPlainSha256) {
  // The two texts are joined before hashing, so "ab" and "c" give the SHA-256 digest of "abc".
  EXPECT_EQ(tohex(derive_key_sha256("ab", "c", 1, 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Cost 2 hashes the full 32-byte digest once more, and only the final result is cut to 8 bytes.
  // Cutting between the steps would change this value.
  EXPECT_EQ(tohex(derive_key_sha256("abc", "", 2, 8)), "4f8b42c22dd3729b");
  // With cost 0 no hash runs, so the key is empty even though 32 bytes were asked for.
  EXPECT_EQ(derive_key_sha256("abc", "", 0, 32), "");
}

// Expected values computed independently with Python's hashlib.
struct Golden {
  const char* name;
  std::uint64_t cost;
  std::uint64_t key_length;
  const char* prefix;
  std::uint32_t counter;
  const char* key_hex;
};

class CaptchaGolden : public testing::TestWithParam<Golden> {};

// A later counter can also give a key with the right prefix, as 157 does for "00" after 26, so the
// counter is compared as well as the key.
TEST_P(CaptchaGolden, FindsTheFirstMatchingCounter) {
  const auto& g = GetParam();
  CaptchaSearch s{unhex("00112233445566778899aabbccddeeff"), unhex("a1b2c3d4"), g.cost, g.key_length, g.prefix};
  auto r = search_captcha(s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->counter, g.counter);
  EXPECT_EQ(r->derived_key_hex, g.key_hex);
}

// An even number of prefix digits matches as bytes, so "0A" finds a key starting 0a; an odd number
// is compared with lower-case hex text. A key never exceeds the 32 bytes of a digest, and length 4
// keeps the first 4 bytes of the same key. The default-cost row tries counters 0 to 241, which is
// 242 times 5000 or 1,210,000 hashes.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptchaGolden,
    testing::Values(
        Golden{"EmptyPrefixMatchesAtOnce", 10, 32, "", 0, "e7c6fefda15ad4a1155fbb0181041e772da5223751c760ab18a1a9914aaadd76"},
        Golden{"BytePrefix00", 10, 32, "00", 26, "00ba458d64b4467c2e6688df5694629d8435bd185b394fb0e308711946cd41d8"},
        Golden{"OddPrefixComparesText", 10, 32, "000", 157, "000fcfdcf6f8ea9b07158b72bfaa6574a9d5b335a8d9430a484f1c5152c3467f"},
        Golden{"UpperCaseEvenPrefixDecodes", 10, 32, "0A", 138, "0a8441f3edb9b86ae51f10206e63083a54804686f3d2491155f6de5d355dcffc"},
        Golden{"ShortKey", 10, 4, "", 0, "e7c6fefd"},
        Golden{"KeyLengthAbove32", 10, 40, "", 0, "e7c6fefda15ad4a1155fbb0181041e772da5223751c760ab18a1a9914aaadd76"},
        Golden{"CostZeroGivesEmptyKey", 0, 32, "", 0, ""},
        Golden{"DefaultCost", 5000, 32, "00", 241, "0031fdce59b9332ba288cc6f4d3589b42a36efdb763d0bf4a20bee9d01cda7be"},
        Golden{"TwoByteKeyPrefixAb", 3, 2, "ab", 12, "ab6b"},
        // One hash with no chained step, and one chained step.
        Golden{"CostOne", 1, 32, "00", 379, "006b930fb297c826a6c1855749e62986da50244335f0f3ea21372408ed97ab32"},
        Golden{"CostTwo", 2, 32, "00", 289, "00e0fd2e22b559d3731a6346f2e07ddc3ea3ff4f3d7889f7a90169b02056f0a1"},
        // The chain reads the clock once, before its last step, and goes on.
        Golden{"CostPastAClockRead", 65537, 32, "", 0, "df1853ea783f2332da8e86e304a9616568e61fc03de707fc5c1ae8667f094f2b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unsolvable {
  const char* name;
  std::uint64_t cost;
  std::uint64_t key_length;
  const char* prefix;
};

class CaptchaUnsolvable : public testing::TestWithParam<Unsolvable> {};

// No counter can match in time here, so the search has to end through the limit passed as its
// second argument.
TEST_P(CaptchaUnsolvable, EndsAtTheTimeLimit) {
  const auto& u = GetParam();
  CaptchaSearch s{unhex("0011"), unhex("22"), u.cost, u.key_length, u.prefix};
  auto r = search_captcha(s, 150ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CAPTCHA: solve timeout");
}

// "ABC" has an odd length and cannot equal lower-case hex, a one-byte key has two digits against
// the four of "0000", and an empty key cannot start with "00". The last row needs 2^40 hashes,
// over a million million, for a single counter.
INSTANTIATE_TEST_SUITE_P(Table, CaptchaUnsolvable,
                         testing::Values(Unsolvable{"UpperCaseOddPrefix", 1, 32, "ABC"},
                                         Unsolvable{"PrefixLongerThanKey", 1, 1, "0000"},
                                         Unsolvable{"CostZeroWithPrefix", 0, 32, "00"},
                                         // One candidate alone would take hours: the limit
                                         // must hold inside its hashing too.
                                         Unsolvable{"HugeCost", std::uint64_t{1} << 40, 32, "00"}),
                         [](const auto& info) { return std::string(info.param.name); });

class SolveCaptcha : public testing::Test {
 protected:
  Result<std::optional<std::string>> solve() { return solve_captcha(h_.backend_.address(), 2s); }
  void challenge(const json::Json& body) { h_.backend_.on("GET", "/api/captcha/challenge", Reply::json(200, body)); }
  testing_support::AuthHarness h_;
};

// The proof must echo the challenge whole, including members the search does not use, such as
// signature. The upper-case nonce decodes to the golden table's bytes, hence counter 26, yet comes
// back as it was sent.
TEST_F(SolveCaptcha, ProofCarriesTheWholeChallengeSorted) {
  json::Json ch = {{"signature", "sig"},
                   {"enabled", true},
                   {"parameters",
                    {{"algorithm", "SHA-256"}, {"cost", 10}, {"keyLength", 32}, {"keyPrefix", "00"},
                     {"nonce", "00112233445566778899AABBCCDDEEFF"}, {"salt", "a1b2c3d4"}}}};
  challenge(ch);
  auto r = solve();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  auto proof = json::parse(unbase64(**r));
  ASSERT_TRUE(proof) << proof.error().message;
  EXPECT_EQ((*proof)["challenge"], ch);
  EXPECT_EQ((*proof)["solution"]["counter"], 26);
  EXPECT_EQ((*proof)["solution"]["derivedKey"], "00ba458d64b4467c2e6688df5694629d8435bd185b394fb0e308711946cd41d8");
  // Compact, keys in byte order at every level.
  EXPECT_EQ(unbase64(**r).rfind(R"({"challenge":{"enabled":true,"parameters":{"algorithm":"SHA-256","cost":10,)", 0), 0u);
  EXPECT_NE(unbase64(**r).find(R"("solution":{"counter":26,"derivedKey":"00ba)"), std::string::npos);
  auto requests = h_.backend_.requests_to("/api/captcha/challenge");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("authorization"));
}

// None of these answers is an error: the call succeeds without a value and logs one line with the
// reason. Parameters that are not an object count as incomplete, just like a numeric nonce or an
// empty salt.
TEST_F(SolveCaptcha, NullAnswers) {
  log::set_filter("info");
  struct Case {
    Reply reply;
    const char* log_line;
  };
  const json::Json no_nonce = {{"parameters", {{"salt", "aa"}}}};
  const json::Json empty_salt = {{"parameters", {{"nonce", "aa"}, {"salt", ""}}}};
  const json::Json numeric_nonce = {{"parameters", {{"nonce", 12}, {"salt", "aa"}}}};
  for (const auto& c : {Case{Reply::json(200, {{"enabled", false}}), "[captcha] disabled on server"},
                        Case{Reply::json(503, {{"detail", "down"}}), "[captcha] non-success status: 503 Service Unavailable"},
                        Case{Reply::json(200, no_nonce), "[captcha] incomplete challenge data"},
                        Case{Reply::json(200, empty_salt), "[captcha] incomplete challenge data"},
                        Case{Reply::json(200, numeric_nonce), "[captcha] incomplete challenge data"},
                        Case{Reply::json(200, {{"parameters", "none"}}), "[captcha] incomplete challenge data"}}) {
    h_.backend_.on("GET", "/api/captcha/challenge", c.reply);
    log::Capture logs;
    auto r = solve();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value()) << c.log_line;
    EXPECT_EQ(logs.count(c.log_line), 1u) << c.log_line;
  }
  log::set_filter("error");
}

// Leaving parameters out altogether is an error, unlike the "none" text in the test above. The bad
// salt comes with a valid nonce, so its message can only be about the salt.
TEST_F(SolveCaptcha, ErrorAnswersAllNameTheCaptcha) {
  struct Case {
    Reply reply;
    const char* expected;  // prefix of the error text
  };
  // A challenge that would solve at once, but carries a member nested a million levels
  // deep: the proof copies and prints the whole challenge.
  const std::string deep = R"({"parameters":{"cost":1,"keyPrefix":"","nonce":"aa","salt":"aa"},"x":)" +
                           std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  for (const auto& c : {Case{Reply::text(200, "not json"), "CAPTCHA parse failed: "},
                        Case{Reply::text(200, deep), "CAPTCHA parse failed: nested deeper than 64 levels"},
                        Case{Reply::json(200, {{"enabled", true}}), "CAPTCHA: missing parameters"},
                        Case{Reply::json(200, json::Json::array()), "CAPTCHA: missing parameters"},
                        Case{Reply::json(200, {{"parameters", {{"nonce", "abc"}, {"salt", "aa"}}}}),
                             "CAPTCHA nonce decode: Odd number of digits"},
                        Case{Reply::json(200, {{"parameters", {{"nonce", "aa"}, {"salt", "zz"}}}}),
                             "CAPTCHA salt decode: "},
                        Case{Reply::json(200, {{"parameters", {{"nonce", "aa"}, {"salt", "aa"}, {"cost", 1},
                                                                {"keyPrefix", "ABC"}}}}),
                             "CAPTCHA: solve timeout"}}) {
    h_.backend_.on("GET", "/api/captcha/challenge", c.reply);
    auto r = solve();
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message.rfind(c.expected, 0), 0u) << r.error().message;
  }
}

TEST_F(SolveCaptcha, BadNumbersFallBackToDefaults) {
  // A cost of 100.5 or -3 means 5000; keyLength -1 means 32: the golden counter for the
  // default cost comes out.
  for (const json::Json& cost : {json::Json(100.5), json::Json(-3)}) {
    // keyPrefix is left out as well. Counter 241 belongs to the prefix "00", so that is its
    // default; an empty prefix would have matched at 0.
    challenge({{"parameters", {{"cost", cost}, {"keyLength", -1}, {"nonce", "00112233445566778899aabbccddeeff"},
                               {"salt", "a1b2c3d4"}}}});
    // The default cost takes over a million hashes to reach the answer, hence a longer limit than
    // solve() gives.
    auto r = solve_captcha(h_.backend_.address(), 30s);
    ASSERT_TRUE(r && r->has_value());
    auto proof = json::parse(unbase64(**r));
    EXPECT_EQ((*proof)["solution"]["counter"], 241) << cost;
  }
}

TEST_F(SolveCaptcha, ClosedPortIsAFetchFailure) {
  std::string address;
  {
    // The back end is destroyed at the end of this block, which leaves an address where nothing
    // listens any more.
    test::FakeBackend gone;
    address = gone.address();
  }
  auto r = solve_captcha(address, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CAPTCHA fetch failed: error sending request for url (http://" + address +
                                   "/api/captcha/challenge)");
}

}  // namespace
}  // namespace mirovane::auth
