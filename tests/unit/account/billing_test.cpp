// Account figures: the strict reading of MeResponse, the record written back with every
// key in field order, and what a granted or refused renewal does in this module.
#include "account/billing.hpp"

#include "account_harness.hpp"
#include "platform/log.hpp"

namespace mirovane::account {
namespace {
using test::Reply;

// avg_wpm is sent as the whole number 12 although it is a floating figure, so the written form
// below shows 12.0. The count fields do not bend the other way: 10.0 for total_words is refused.
const std::string kUsage =
    R"({"total_words":10,"avg_wpm":12,"weekly_used":3,"weekly_limit":2000,"total_sessions":4,"active_streak":1,"total_minutes":2.5})";
const std::string kBackends = R"({"available":["a","b"],"default":"a","supports_polish":["a"]})";
// Only the tier is given. The other seven subscription keys of the written form come from
// defaults.
const std::string kSubscription = R"({"tier":"free"})";

// The extra text is spliced in right after the backends value and before the closing brace, so it
// must start with its own comma. An empty string gives the smallest object the reader accepts, and
// the cases below are edits of that.
std::string me_with(const std::string& extra_fields) {
  return R"({"email":"e@x","is_admin":false,"subscription":)" + kSubscription + R"(,"usage":)" + kUsage +
         R"(,"backends":)" + kBackends + extra_fields + "}";
}

// The written form of the minimal answer, defaults filled in.
const std::string kWrittenSubscription =
    R"({"tier":"free","status":null,"current_period_end":null,"pro_until":null,"paddle_customer_id":null,"provider":null,"provider_customer_id":null,"has_active_subscription":false})";
const std::string kWrittenUsage =
    R"({"total_words":10,"avg_wpm":12.0,"weekly_used":3,"weekly_limit":2000,"total_sessions":4,"active_streak":1,"total_minutes":2.5})";
// Four top-level keys here are absent from me_with(""): both newsletter flags default to false,
// referral to null and pro_visible to true. Their place in the text matters, because the
// comparison is on the whole string.
const std::string kWrittenMinimal = R"({"email":"e@x","is_admin":false,"newsletter_consent":false,"newsletter_confirmed":false,"subscription":)" +
                                    kWrittenSubscription + R"(,"usage":)" + kWrittenUsage + R"(,"backends":)" +
                                    kBackends + R"(,"referral":null,"pro_visible":true})";

struct ReadCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits.
  const char* name;
  std::string body;
  std::string written;  // empty: rejected
};

class MeReading : public testing::TestWithParam<ReadCase> {};

// Reads the body and compares what is written back, so one string checks values, defaults, key
// order and number format together.
TEST_P(MeReading, FollowsTheStrictRules) {
  auto me = json::read_record<MeResponse>(GetParam().body);
  if (GetParam().written.empty()) {
    // The streamed text is evaluated only when the expectation fails, that is, when a record was
    // read after all. That is why dereferencing me is valid here.
    EXPECT_FALSE(me) << json::write_record(*me);
  } else {
    // ASSERT rather than EXPECT: the next line dereferences me, which must not happen when reading
    // failed.
    ASSERT_TRUE(me) << me.error().message;
    EXPECT_EQ(json::write_record(*me), GetParam().written);
  }
}

// free_months_earned goes in as 0 and comes out as 0.0, the same widening as for avg_wpm. The null
// code is present on purpose, as the object form may carry a null there.
const std::string kReferral = R"({"code":null,"stats":{"total_invited":1,"registered":1,"paid":0,"free_months_earned":0},"recent":[{"email":"f@x","status":"registered","created_at":"2026-01-01"}]})";
const std::string kWrittenReferral = R"({"code":null,"stats":{"total_invited":1,"registered":1,"paid":0,"free_months_earned":0.0},"recent":[{"email":"f@x","status":"registered","created_at":"2026-01-01"}]})";

// Changes the first occurrence only, in its own copy of the text. When the pattern is not found
// the text comes back unchanged, so a mistyped pattern in a case that expects rejection leaves a
// valid body and the case fails visibly.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A record may also come as an array in field order. The whole answer has nine places: seven are
// enough, since referral and pro_visible take defaults, while six lack the backends and ten are
// too many. A subscription needs its first five of eight places, so four are refused. In object
// form a repeated known key is refused, but a repeated unknown one is skipped. Counts are signed
// 64-bit: -10 passes, and 9223372036854775808 is one above the largest value.
INSTANTIATE_TEST_SUITE_P(
    Table, MeReading,
    testing::Values(
        ReadCase{"DefaultsFilledIn", me_with(""), kWrittenMinimal},
        ReadCase{"SurroundingWhiteSpace", " \t\r\n" + me_with("") + "\n ", kWrittenMinimal},
        ReadCase{"ReferralNull", me_with(R"(,"referral":null)"), kWrittenMinimal},
        ReadCase{"ReferralGiven", me_with(R"(,"referral":)" + kReferral),
                 replace(kWrittenMinimal, R"("referral":null)", R"("referral":)" + kWrittenReferral)},
        ReadCase{"ReferralWithoutStats", me_with(R"(,"referral":{"code":"c","recent":[]})"), ""},
        ReadCase{"ReferralWithoutRecent", me_with(R"(,"referral":{"code":"c","stats":[1,1,0,0]})"), ""},
        ReadCase{"ExtraKeysAtEveryDepth",
                 replace(me_with(R"(,"new_thing":{"deep":[1,{"x":null}]})"), R"("tier":"free")", R"("tier":"free","x":1)"),
                 kWrittenMinimal},
        ReadCase{"DuplicateTopLevelKey", me_with(R"(,"is_admin":true)"), ""},
        ReadCase{"DuplicateNestedKey", replace(me_with(""), R"("tier":"free")", R"("tier":"free","tier":"pro")"), ""},
        ReadCase{"DuplicateSkippedKeyIsFine", me_with(R"(,"x":1,"x":2)"), kWrittenMinimal},
        ReadCase{"WholeCountAsFloatRejected", replace(me_with(""), R"("total_words":10)", R"("total_words":10.0)"), ""},
        ReadCase{"ExponentCountRejected", replace(me_with(""), R"("total_words":10)", R"("total_words":1e3)"), ""},
        ReadCase{"CountBeyondRangeRejected", replace(me_with(""), R"("total_words":10)", R"("total_words":9223372036854775808)"), ""},
        ReadCase{"NegativeCountAccepted", replace(me_with(""), R"("total_words":10)", R"("total_words":-10)"),
                 replace(kWrittenMinimal, R"("total_words":10)", R"("total_words":-10)")},
        ReadCase{"MissingUsageFigure", replace(me_with(""), R"("active_streak":1,)", ""), ""},
        ReadCase{"MissingBackendList", replace(me_with(""), R"("supports_polish":["a"])", R"("x":1)"), ""},
        ReadCase{"MissingEmail", replace(me_with(""), R"("email":"e@x",)", ""), ""},
        ReadCase{"NullText", replace(me_with(""), R"("email":"e@x")", R"("email":null)"), ""},
        ReadCase{"KeysMatchedWithCase", replace(me_with(""), R"("email")", R"("Email")"), ""},
        ReadCase{"TrailingGarbage", me_with("") + " x", ""},
        ReadCase{"EmptyBody", "", ""},
        ReadCase{"FlagsGiven", me_with(R"(,"newsletter_consent":true,"pro_visible":false)"),
                 replace(replace(kWrittenMinimal, R"("newsletter_consent":false)", R"("newsletter_consent":true)"),
                         R"("pro_visible":true)", R"("pro_visible":false)")},
        ReadCase{"ArrayOfSeven",
                 R"(["e@x",false,false,false,["free",null,null,null,null],[10,12,3,2000,4,1,2.5],[["a","b"],"a",["a"]]])",
                 kWrittenMinimal},
        ReadCase{"ArrayOfNine",
                 R"(["e@x",false,false,false,["free",null,null,null,null,null,null,true],[10,12,3,2000,4,1,2.5],[["a","b"],"a",["a"]],null,false])",
                 replace(replace(kWrittenMinimal, R"("has_active_subscription":false)", R"("has_active_subscription":true)"),
                         R"("pro_visible":true)", R"("pro_visible":false)")},
        ReadCase{"ArrayOfSix", R"(["e@x",false,false,false,["free",null,null,null,null],[10,12,3,2000,4,1,2.5]])", ""},
        ReadCase{"ArrayOfTen",
                 R"(["e@x",false,false,false,["free",null,null,null,null],[10,12,3,2000,4,1,2.5],[["a","b"],"a",["a"]],null,true,1])",
                 ""},
        ReadCase{"SubscriptionArrayOfFour", R"(["e@x",false,false,false,["free",null,null,null],[10,12,3,2000,4,1,2.5],[["a","b"],"a",["a"]]])", ""},
        ReadCase{"UsageArrayOfSix", R"(["e@x",false,false,false,["free",null,null,null,null],[10,12,3,2000,4,1],[["a","b"],"a",["a"]]])", ""},
        ReadCase{"ReferralArrayNeedsTheCode", me_with(R"(,"referral":[[1,1,0,0],[]])"), ""},
        ReadCase{"ReferralArray", me_with(R"(,"referral":["c",[1,1,0,0],[["f@x","s","d"]]])"),
                 replace(kWrittenMinimal, R"("referral":null)",
                         R"("referral":{"code":"c","stats":{"total_invited":1,"registered":1,"paid":0,"free_months_earned":0.0},"recent":[{"email":"f@x","status":"s","created_at":"d"}]})")}),
    [](const auto& info) { return std::string(info.param.name); });

class GetMe : public testing_support::SignedIn {
 protected:
  // Folds success and failure into one string, so a single comparison also shows the error text
  // when a call fails unexpectedly.
  std::string describe(const Result<MeResponse>& r) { return r ? json::write_record(*r) : r.error().message; }
};

TEST_F(GetMe, AnswersTheRecordOrTheFailureText) {
  backend().on("GET", "/api/me", Reply::text(200, me_with("")));
  EXPECT_EQ(describe(get_me(ctx())), kWrittenMinimal);
  // Valid JSON that lacks required fields. The caller gets the general decoding text, with no
  // mention of which field was absent.
  backend().on("GET", "/api/me", Reply::text(200, R"({"email":"e@x"})"));
  EXPECT_EQ(describe(get_me(ctx())), "Invalid server response: error decoding response body");
  backend().on("GET", "/api/me", Reply::text(403, "denied"));
  EXPECT_EQ(describe(get_me(ctx())), "Failed to get app state (403 Forbidden): denied");
  // Neither the bad body nor the 403 may start a renewal; only a 401 does that.
  EXPECT_EQ(backend().count("/auth/refresh"), 0u);
}

TEST_F(GetMe, ItsOwn401IsRenewedAndTheRetryAnswers) {
  log::set_filter("info");
  log::Capture logs;
  // The record is served only to the renewed token, so the first request, with old-access, has to
  // fail and the second can succeed only if it picked up new-access.
  backend().on("GET", "/api/me", accepting("new-access", Reply::text(200, me_with(""))));
  backend().on("POST", "/auth/refresh",
               Reply::json(200, {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "bearer"}}));
  EXPECT_EQ(describe(get_me(ctx())), kWrittenMinimal);
  log::set_filter("error");
  auto asked = backend().requests_to("/api/me");
  // Exactly two requests: the original and one retry. The size is asserted first because both
  // entries are indexed below.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(asked[1].header("Authorization"), "Bearer new-access");
  EXPECT_EQ(backend().count("/auth/refresh"), 1u);
  EXPECT_EQ(memory_access(), "new-access");
  // The new token has to reach both memory and disk; with memory alone, a restart would come back
  // with the old one.
  EXPECT_EQ(on_disk()["access_token"], "new-access");
  std::string url = "http://" + backend().address() + "/api/me";
  EXPECT_EQ(logs.count("[billing] Got 401, attempting token refresh..."), 1u);
  EXPECT_EQ(logs.count("[billing] Refresh succeeded, retrying GET " + url), 1u);
  // A renewal that works is silent: no event and no notification reaches the user.
  EXPECT_TRUE(h_.events().empty());
  EXPECT_TRUE(h_.notifications().empty());
}

// A 401 from the refresh call itself ends the session: the token goes from memory and disk, and
// auth-changed is sent before auth-required, which carries the reason.
TEST_F(GetMe, ARenewalRefusedWith401SignsTheUserOut) {
  backend().on("GET", "/api/me", Reply::json(401, {}));
  backend().on("POST", "/auth/refresh", Reply::json(401, {}));
  EXPECT_EQ(describe(get_me(ctx())), "Session expired");
  EXPECT_FALSE(memory_access());
  EXPECT_FALSE(on_disk().contains("access_token"));
  auto events = h_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "auth-changed");
  EXPECT_EQ(events[1].name, "auth-required");
  EXPECT_EQ(events[1].payload, R"({"reason":"session_expired"})");
  // The events above are read straight after the call, but the notification is looked for only
  // once drain has returned.
  h_.drain();
  ASSERT_EQ(h_.notifications().size(), 1u);
  EXPECT_EQ(h_.notifications()[0].name, "Session Expired");
}

// A 403 on renewal gives the caller the same text as a 401 but keeps both copies of the old token.
// The one event has a null payload instead of a reason, and there is no auth-changed and no
// notification.
TEST_F(GetMe, ARenewalRefusedOtherwiseOnlyAsksForASignIn) {
  backend().on("GET", "/api/me", Reply::json(401, {}));
  backend().on("POST", "/auth/refresh", Reply::json(403, {}));
  EXPECT_EQ(describe(get_me(ctx())), "Session expired");
  EXPECT_EQ(memory_access(), "old-access");
  EXPECT_EQ(on_disk()["access_token"], "old-access");
  ASSERT_EQ(h_.events().size(), 1u);
  EXPECT_EQ(h_.events()[0].name, "auth-required");
  EXPECT_EQ(h_.events()[0].payload, "null");
  EXPECT_TRUE(h_.notifications().empty());
}

// Puts the demo account's figures through the same strict reader as a real answer, so a missing or
// mistyped field there fails here. The email is set first because an answer without one is
// refused.
TEST(DemoFigures, AreAValidAnswer) {
  auto me = test::DemoAccount::demo_figures();
  me["email"] = "demo@mirovane.test";
  auto read = json::read_record<MeResponse>(json::dump(me));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->usage.weekly_used, 1234);
  // referral is optional to the reader, so its presence needs a check of its own.
  ASSERT_TRUE(read->referral);
}

}  // namespace
}  // namespace mirovane::account
