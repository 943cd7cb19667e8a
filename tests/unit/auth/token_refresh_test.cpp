#include "auth/token_refresh.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "auth_harness.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
using namespace std::chrono_literals;
using test::Reply;

std::string b64url(std::string_view s) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

std::string token_with(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + b64url(payload) + ".sig"; }

struct ExpCase {
  const char* name;
  std::string token;
  std::optional<std::int64_t> exp;
};

class JwtExp : public testing::TestWithParam<ExpCase> {};

TEST_P(JwtExp, ReadsOnlyAnIntegerClaim) { EXPECT_EQ(jwt_exp(GetParam().token), GetParam().exp); }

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
  EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff", 2));
}

TEST(RenewalWindow, IncludesExactlyOneDay) {
  EXPECT_TRUE(expires_within_a_day(1000 + 86400, 1000));
  EXPECT_FALSE(expires_within_a_day(1000 + 86401, 1000));
  EXPECT_TRUE(expires_within_a_day(-1, 1000));
}

TEST(RefreshErrorDebug, NamesTheVariantAndQuotesText) {
  EXPECT_EQ((RefreshError{RefreshError::Rejected{403}}).debug(), "Rejected(403)");
  EXPECT_EQ((RefreshError{RefreshError::Unreachable{"no \"route\""}}).debug(), R"(Unreachable("no \"route\""))");
  EXPECT_EQ((RefreshError{RefreshError::Other{"a\\b\nc\x01"}}).debug(), R"(Other("a\\b\nc\u{1}"))");
}

const json::Json kNewPair = {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "x"}};

class Refresh : public testing::Test {
 protected:
  void SetUp() override {
    auto store = open_token_store();
    store->set("access_token", "old-access");
    store->set("refresh_token", "old-refresh");
    store->set("email", "e@x");
    ASSERT_TRUE(store->save());
    write_slot(h_.state().access_token, "old-access");
    write_slot(h_.state().refresh_token, "old-refresh");
  }
  tl::expected<std::string, RefreshError> refresh() { return refresh_access_token(h_.ctx_, h_.backend_.address()); }
  void answer(Reply r) { h_.backend_.on("POST", "/auth/refresh", std::move(r)); }
  // A renewal on another thread that the back end holds for a moment, so a test can act
  // while it waits.
  auto renewal_in_flight() {
    auto ok = Reply::json(200, kNewPair);
    ok.delay = 300ms;
    answer(ok);
    return std::async(std::launch::async, [this] { return refresh(); });
  }
  json::Json file() { return json::parse(open_token_store()->snapshot().dump()).value(); }
  json::Json on_disk() {
    std::ifstream in(h_.home_.app_data() / "auth.json");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  }
  void expect_unchanged() {
    EXPECT_EQ(read_slot(h_.state().access_token), "old-access");
    EXPECT_EQ(read_slot(h_.state().refresh_token), "old-refresh");
    EXPECT_EQ(on_disk()["refresh_token"], "old-refresh");
  }
  static std::string debug(const tl::expected<std::string, RefreshError>& r) {
    return r ? "value " + *r : r.error().debug();
  }
  testing_support::AuthHarness h_;
};

TEST_F(Refresh, SuccessWritesFileAndMemory) {
  log::set_filter("trace");
  log::Capture logs;
  answer(Reply::json(200, kNewPair));
  auto r = refresh();
  log::set_filter("error");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, "new-access");
  EXPECT_EQ(read_slot(h_.state().access_token), "new-access");
  EXPECT_EQ(read_slot(h_.state().refresh_token), "new-refresh");
  EXPECT_EQ(on_disk(), (json::Json{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"email", "e@x"}}));
  auto sent = h_.backend_.requests_to("/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"old-refresh"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_TRUE(h_.events().empty());
  EXPECT_EQ(logs.count("Access token refreshed successfully"), 1u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("old-refresh"), std::string::npos) << line;
    EXPECT_EQ(line.find("new-"), std::string::npos) << line;
  }
}

TEST_F(Refresh, RefusalsAndBadAnswersChangeNothing) {
  struct Case {
    Reply reply;
    std::string debug;
  };
  for (const auto& c : {Case{Reply::json(401, {}), "Rejected(401)"}, Case{Reply::json(403, {}), "Rejected(403)"},
                        Case{Reply::json(500, {}), R"(Other("Token refresh failed: HTTP 500"))"},
                        Case{Reply::json(200, {{"access_token", "only"}}),
                             R"(Other("Invalid refresh response: error decoding response body"))"},
                        Case{Reply::text(200, "<html>"),
                             R"(Other("Invalid refresh response: error decoding response body"))"}}) {
    answer(c.reply);
    auto r = refresh();
    EXPECT_EQ(debug(r), c.debug);
    expect_unchanged();
  }
}

TEST_F(Refresh, WithoutAStoredRefreshTokenNothingIsSent) {
  answer(Reply::json(200, kNewPair));
  for (const json::Json& stored : {json::Json(nullptr), json::Json(42)}) {
    open_token_store()->set("refresh_token", stored);
    EXPECT_EQ(debug(refresh()), R"(Other("No refresh token available"))");
  }
  open_token_store()->remove("refresh_token");
  EXPECT_EQ(debug(refresh()), R"(Other("No refresh token available"))");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
}

TEST_F(Refresh, ClosedPortIsUnreachable) {
  std::string address;
  {
    test::FakeBackend gone;
    address = gone.address();
  }
  auto r = refresh_access_token(h_.ctx_, address);
  EXPECT_EQ(debug(r), "Unreachable(\"error sending request for url (http://" + address + "/auth/refresh)\")");
}

TEST_F(Refresh, AStalledServerIsUnreachableAfterFiveSeconds) {
  auto ok = Reply::json(200, kNewPair);
  ok.delay = 8s;
  answer(ok);
  auto r = refresh();
  EXPECT_EQ(debug(r), "Unreachable(\"error sending request for url (" + h_.backend_.url("/auth/refresh") + ")\")");
  expect_unchanged();
}

TEST_F(Refresh, ABodyCutOffByTheTimeLimitIsInvalid) {
  auto ok = Reply::json(200, kNewPair);
  ok.body_stall = 8s;
  answer(ok);
  EXPECT_EQ(debug(refresh()), R"(Other("Invalid refresh response: error decoding response body"))");
  expect_unchanged();
}

TEST_F(Refresh, ConcurrentRenewalsSendTheRefreshTokenOnce) {
  auto first = renewal_in_flight();
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  auto second = std::async(std::launch::async, [&] { return refresh(); });
  EXPECT_EQ(debug(first.get()), "value new-access");
  EXPECT_EQ(debug(second.get()), "value new-access");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u);
}

TEST_F(Refresh, ARenewalEndingAfterLogoutDoesNotSignBackIn) {
  auto pending = renewal_in_flight();
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  ASSERT_TRUE(logout(h_.ctx_));
  EXPECT_EQ(debug(pending.get()), R"(Other("Session changed during renewal"))");
  EXPECT_FALSE(read_slot(h_.state().access_token));
  EXPECT_EQ(on_disk(), json::Json::object());
}

TEST_F(Refresh, ARenewalEndingAfterANewSignInKeepsTheNewSignIn) {
  auto pending = renewal_in_flight();
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  {
    auto outer = h_.auth_.lock();
    ASSERT_TRUE(store_tokens(**outer, h_.events_, "login-access", "login-refresh", "other@x"));
  }
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(read_slot(h_.state().access_token), "login-access");
  EXPECT_EQ(on_disk()["refresh_token"], "login-refresh");
}

}  // namespace
}  // namespace mirovane::auth
