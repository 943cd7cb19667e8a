// The vocabulary commands and, through them, the shared account request: bearer token,
// one renewal on 401 and one repeat, failure texts, log lines.
#include "account/vocabulary.hpp"

#include <future>

#include "account/billing.hpp"
#include "account_harness.hpp"
#include "auth/captcha.hpp"
#include "auth/login.hpp"
#include "auth/token_refresh.hpp"
#include "platform/log.hpp"
#include "support/case_names.hpp"
#include "support/watched_task.hpp"

namespace mirovane::account {
namespace {
using namespace std::chrono_literals;
using test::Reply;

// The pair the back end answers a renewal with. The fixture's sign-in holds "old-access" and
// "old-refresh", so each value tells which sign-in a request or a slot took it from.
const json::Json kNewPair = {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "bearer"}};

// Each test starts signed in, in memory and in "auth.json"; the assertions below rely on the
// starting values "old-access", "old-refresh" and "e@x".
class Vocabulary : public testing_support::SignedIn {
 protected:
  // Turns either outcome into one string, so a single comparison covers both: a success is the
  // JSON array, a failure the bare message. An unexpected error then shows its text in the test
  // output.
  std::string describe(const Result<Terms>& r) { return r ? json::dump(json::Json(*r)) : r.error().message; }
};

TEST_F(Vocabulary, ARequestCarriesTheBearerTokenAndLogsItsSteps) {
  // Informational lines are wanted only around the one call; the filter goes back to "error"
  // straight after it.
  log::set_filter("info");
  log::Capture logs;
  // The unsorted terms and the unknown member check that the order is kept and that members other
  // than "terms" are ignored.
  backend().on("GET", "/api/vocabulary", Reply::json(200, {{"terms", {"b", "a"}}, {"extra", 1}}));
  auto r = get_vocabulary(ctx());
  log::set_filter("error");
  EXPECT_EQ(describe(r), R"(["b","a"])");
  auto sent = backend().requests_to("/api/vocabulary");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-access");
  std::string url = "http://" + backend().address() + "/api/vocabulary";
  std::vector<std::string> messages;
  // Lines of other modules are skipped. The cut is at the first "] ", which closes the log prefix,
  // so the message's own "[vocabulary] " stays.
  for (const auto& line : logs.lines())
    if (line.find("mirovane_client_lib::vocabulary]") != std::string::npos) messages.push_back(line.substr(line.find("] ") + 2));
  // The length is that of "old-access", 3 + 1 + 6 = 10 characters; the token itself is not in the
  // expected lines. The whole list is compared, so an additional line from this module fails the
  // test too.
  EXPECT_EQ(messages, (std::vector<std::string>{"[vocabulary] access_token found (len=10)",
                                                "[vocabulary] GET " + url + " (token len=10)",
                                                "[vocabulary] GET " + url + " \u2192 200"}));
}

TEST_F(Vocabulary, SignedOutSendsNothing) {
  log::set_filter("warn");
  log::Capture logs;
  // Only the access token goes. The refresh token is still there, so the empty request list below
  // also shows that a missing access token starts no renewal.
  auth::write_slot(h_.state().access_token, std::nullopt);
  EXPECT_EQ(describe(get_vocabulary(ctx())), "Not authenticated");
  EXPECT_EQ(describe(save_vocabulary(ctx(), {"x"})), "Not authenticated");
  log::set_filter("error");
  // One warning for the load and one for the save.
  EXPECT_EQ(logs.count("[vocabulary] access_token is None \u2014 token never stored or was cleared"), 2u);
  EXPECT_TRUE(backend().requests().empty());
}

TEST_F(Vocabulary, SaveSendsTheListUnchangedAndAnswersTheBackEndsList) {
  // The reply differs from both lists sent, so an answer made from the argument instead of the
  // reply would be noticed.
  backend().on("PUT", "/api/vocabulary", Reply::json(200, {{"terms", {"kept"}}}));
  EXPECT_EQ(describe(save_vocabulary(ctx(), {" padded ", "", "Case", "case"})), R"(["kept"])");
  // An empty list is a valid save, not a reason to skip the request: it goes out as an empty
  // array.
  EXPECT_EQ(describe(save_vocabulary(ctx(), {})), R"(["kept"])");
  auto sent = backend().requests_to("/api/vocabulary");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  // Blanks, an empty term and two terms differing only in case all arrive as given: the client
  // neither trims, drops nor merges them.
  EXPECT_EQ(sent[0].body, R"({"terms":[" padded ","","Case","case"]})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body, R"({"terms":[]})");
}

TEST_F(Vocabulary, RoundTripWithTheDemoAccount) {
  test::install_demo_account(backend(), {.captcha_cost = 50});
  auto proof = auth::solve_captcha(backend().address());
  // The result can succeed and still hold an empty value, so both layers are checked before the
  // proof is used.
  ASSERT_TRUE(proof && *proof);
  ASSERT_TRUE(auth::login(ctx(), auth::LoginArgs{"demo@mirovane.test", "demo-password", *proof}));
  EXPECT_EQ(describe(get_vocabulary(ctx())), R"(["Mirovane","WebKitGTK"])");
  EXPECT_EQ(describe(save_vocabulary(ctx(), {"Zebra", "apple"})), R"(["Zebra","apple"])");
  // Reading again shows that the save replaced the first list rather than adding to it, and that
  // "Zebra" still stands before "apple".
  EXPECT_EQ(describe(get_vocabulary(ctx())), R"(["Zebra","apple"])");
}

// One final reply of the back end and the text it becomes. An empty content_type sends no such
// header, and expected is worded for the load; the test derives the save's wording from it.
struct StatusCase {
  unsigned status;
  std::string body;
  std::string content_type;
  std::string expected;
};

class FinalAnswers : public Vocabulary, public testing::WithParamInterface<StatusCase> {};

TEST_P(FinalAnswers, BecomeTheCommandsText) {
  const auto& c = GetParam();
  Reply reply;
  reply.status = c.status;
  reply.body = c.body;
  if (!c.content_type.empty()) reply.headers.emplace_back("Content-Type", c.content_type);
  // Load and save get the same reply, so that their texts can differ only in the verb.
  backend().on("GET", "/api/vocabulary", reply);
  backend().on("PUT", "/api/vocabulary", reply);
  EXPECT_EQ(describe(get_vocabulary(ctx())), c.expected);
  std::string save_expected = c.expected;
  // "Failed to load" is 14 characters long and is swapped only at the very start. "Invalid server
  // response" texts and successful lists have no such start and must be the same for both
  // commands.
  if (auto at = save_expected.find("Failed to load"); at == 0) save_expected.replace(0, 14, "Failed to save");
  EXPECT_EQ(describe(save_vocabulary(ctx(), {"t"})), save_expected);
  // None of these statuses is 401, and only a 401 may lead to a renewal.
  EXPECT_EQ(backend().count("/auth/refresh"), 0u);
}

// A failure status puts the body after the status line, decoded by its charset: byte E9 in
// ISO-8859-1 becomes "é", while an invalid byte in plain text becomes U+FFFD. A success must
// decode as a record with one "terms" list of strings, so an empty body, a repeated key, a wrong
// type or trailing text fails. The nested array passes because a record may also come as an array
// of its fields, here the one list.
INSTANTIATE_TEST_SUITE_P(
    Table, FinalAnswers,
    testing::Values(
        StatusCase{403, R"({"detail":"no"})", "application/json", R"(Failed to load vocabulary (403 Forbidden): {"detail":"no"})"},
        StatusCase{500, "boom", "", "Failed to load vocabulary (500 Internal Server Error): boom"},
        StatusCase{422, "bad terms", "text/plain", "Failed to load vocabulary (422 Unprocessable Entity): bad terms"},
        StatusCase{599, "", "", "Failed to load vocabulary (599 <unknown status code>): "},
        StatusCase{404, "caf\xe9", "text/plain; charset=ISO-8859-1", "Failed to load vocabulary (404 Not Found): caf\u00e9"},
        StatusCase{404, "bad \xff byte", "text/plain", "Failed to load vocabulary (404 Not Found): bad \uFFFD byte"},
        StatusCase{204, "", "", "Invalid server response: error decoding response body"},
        StatusCase{200, R"({"terms":[1]})", "application/json", "Invalid server response: error decoding response body"},
        StatusCase{200, R"({"terms":["a"],"terms":["b"]})", "application/json", "Invalid server response: error decoding response body"},
        StatusCase{200, R"({"words":["a"]})", "application/json", "Invalid server response: error decoding response body"},
        StatusCase{200, R"({"terms":"a"})", "application/json", "Invalid server response: error decoding response body"},
        StatusCase{200, R"([["a","b"]])", "application/json", R"(["a","b"])"},
        StatusCase{200, R"({"terms":[]} x)", "application/json", "Invalid server response: error decoding response body"}),
    mirovane::test::numbered_by([](const StatusCase& c) { return std::to_string(c.status) + " " + c.content_type; }));

// The first PUT carries "old-access" and is refused, the renewal fetches the new pair, and the
// second PUT is served.
TEST_F(Vocabulary, A401IsRenewedOnceAndTheRetryCarriesTheNewToken) {
  log::set_filter("info");
  log::Capture logs;
  backend().on("PUT", "/api/vocabulary", accepting("new-access", Reply::json(200, {{"terms", {"ok"}}})));
  backend().on("POST", "/auth/refresh", Reply::json(200, kNewPair));
  EXPECT_EQ(describe(save_vocabulary(ctx(), {"same body"})), R"(["ok"])");
  log::set_filter("error");
  auto puts = backend().requests_to("/api/vocabulary");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].header("Authorization"), "Bearer new-access");
  // The repeat must carry the same list again, or a save that met an expired token would lose the
  // user's terms.
  EXPECT_EQ(puts[1].body, puts[0].body);
  auto refreshes = backend().requests_to("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"old-refresh"})");
  // The refresh token in the body is all the renewal sends to identify itself; the refused access
  // token does not go along.
  EXPECT_FALSE(refreshes[0].header("Authorization"));
  // The renewed pair survives a restart: it is in "auth.json" as well as in memory.
  EXPECT_EQ(memory_access(), "new-access");
  EXPECT_EQ(memory_refresh(), "new-refresh");
  // The whole file is compared: the email is kept from the sign-in although the reply has none,
  // and the reply's "token_type" is not stored.
  EXPECT_EQ(on_disk(), (json::Json{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"email", "e@x"}}));
  std::string url = "http://" + backend().address() + "/api/vocabulary";
  EXPECT_EQ(logs.count("[vocabulary] Got 401, attempting token refresh..."), 1u);
  EXPECT_EQ(logs.count("[vocabulary] Refresh succeeded, retrying PUT " + url), 1u);
  EXPECT_EQ(logs.count("[vocabulary] Retry PUT " + url + " \u2192 200"), 1u);
  EXPECT_EQ(logs.count("renewing"), 0u);  // the renewal itself writes no line here
  // A renewal that succeeds is invisible to the page.
  EXPECT_TRUE(h_.events().empty());
}

// The renewal succeeds here, yet the new token is refused as well. That second 401 is reported
// like other failure statuses, with its body, and starts no further renewal: two loads, one
// refresh.
TEST_F(Vocabulary, ASecondRefusalIsFinal) {
  backend().on("GET", "/api/vocabulary", Reply::text(401, "still no"));
  backend().on("POST", "/auth/refresh", Reply::json(200, kNewPair));
  EXPECT_EQ(describe(get_vocabulary(ctx())), "Failed to load vocabulary (401 Unauthorized): still no");
  EXPECT_EQ(backend().count("/auth/refresh"), 1u);
  EXPECT_EQ(backend().count("/api/vocabulary"), 2u);
}

TEST_F(Vocabulary, RenewalFailures) {
  // The route would serve the new token, so a renewal wrongly taken as successful would show up as
  // "[]" instead of an error.
  backend().on("GET", "/api/vocabulary", accepting("new-access", Reply::json(200, {{"terms", json::Json::array()}})));
  struct Case {
    Reply refresh;
    std::string expected;
  };
  // An unreadable success is a plain error and raises no event, while a failure status ends in
  // "Session expired" and "auth-required". The 401 has to stay last: a refused refresh token is
  // not sent again, so a case after it would get that refusal and not its own reply.
  for (const auto& c : {Case{Reply::json(200, {{"access_token", "only"}}), "Invalid refresh response: error decoding response body"},
                        Case{Reply::text(200, "<html>"), "Invalid refresh response: error decoding response body"},
                        Case{Reply::json(500, {}), "Session expired"}, Case{Reply::json(401, {}), "Session expired"}}) {
    // The fixture lives through all four rounds, so events of the round before would spoil the
    // count.
    h_.events_seen_.clear();
    backend().on("POST", "/auth/refresh", c.refresh);
    EXPECT_EQ(describe(get_vocabulary(ctx())), c.expected);
    // This module never signs the user out: a refusal only asks the page to sign in again.
    EXPECT_EQ(memory_access(), "old-access");
    EXPECT_EQ(on_disk()["refresh_token"], "old-refresh");
    bool refused = c.expected == "Session expired";
    ASSERT_EQ(h_.events().size(), refused ? 1u : 0u) << c.expected;
    if (refused) {
      EXPECT_EQ(h_.events()[0].name, "auth-required");
      EXPECT_EQ(h_.events()[0].payload, "null");
    }
  }
  EXPECT_TRUE(h_.notifications().empty());
}

TEST_F(Vocabulary, WithoutARefreshTokenNothingIsRenewed) {
  // The access token stays, so the request does go out and meets its 401 before the missing
  // refresh token matters.
  auth::write_slot(h_.state().refresh_token, std::nullopt);
  backend().on("GET", "/api/vocabulary", Reply::json(401, {}));
  EXPECT_EQ(describe(get_vocabulary(ctx())), "No refresh token");
  EXPECT_EQ(backend().count("/auth/refresh"), 0u);
  EXPECT_TRUE(h_.events().empty());
}

TEST_F(Vocabulary, ARenewalSlowerThanFiveSecondsFails) {
  backend().on("GET", "/api/vocabulary", Reply::json(401, {}));
  auto slow = Reply::json(200, kNewPair);
  // Two seconds beyond the limit, so the renewal gives up well before the reply would come.
  slow.delay = 7s;
  backend().on("POST", "/auth/refresh", slow);
  EXPECT_EQ(describe(get_vocabulary(ctx())),
            "Refresh request failed: error sending request for url (" + backend().url("/auth/refresh") + ")");
  EXPECT_EQ(memory_access(), "old-access");
}

TEST_F(Vocabulary, ASilentServerIsGivenUpOn) {
  auto silent = Reply::json(200, {{"terms", json::Json::array()}});
  silent.delay = 10s;
  backend().on("GET", "/api/vocabulary", silent);
  auto start = std::chrono::steady_clock::now();
  // The bounds passed here replace the default ones and keep the test short.
  EXPECT_EQ(describe(get_vocabulary(ctx(), RequestBounds{1s, 1s})),
            "Could not connect to server: error sending request for url (" + backend().url("/api/vocabulary") + ")");
  // The reply would take 10 s, so returning in under 8 s shows that the bounds ended the wait; the
  // gap up from 1 s allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(Vocabulary, ATokenThatCannotBeAHeaderIsNotSent) {
  // A header value cannot contain a line break. Building the request fails, so nothing reaches the
  // back end, and the failure is worded like a connection error.
  auth::write_slot(h_.state().access_token, auth::AccessToken("bad\r\nX-Injected: 1"));
  EXPECT_EQ(describe(get_vocabulary(ctx())), "Could not connect to server: builder error");
  EXPECT_TRUE(backend().requests().empty());
}

TEST_F(Vocabulary, TwoConcurrentRefusalsSendOneRefresh) {
  auto slow_refusal = Reply::json(401, {});
  backend().on("GET", "/api/vocabulary", [](const test::RecordedRequest& r) {
    if (r.header("Authorization") == "Bearer new-access") return Reply::json(200, {{"terms", {"x"}}});
    auto refusal = Reply::json(401, {});
    // The delay gives both loads time to leave with the old token before either of them is
    // refused.
    refusal.delay = 100ms;
    return refusal;
  });
  auto renewal = Reply::json(200, kNewPair);
  // Keeps the first renewal under way while the second refusal comes in, which then has to share
  // it instead of sending its own.
  renewal.delay = 300ms;
  backend().on("POST", "/auth/refresh", renewal);
  // The explicit policy puts each load on its own thread; a deferred one would run only inside
  // get(), one after the other.
  auto a = std::async(std::launch::async, [&] { return get_vocabulary(ctx()); });
  auto b = std::async(std::launch::async, [&] { return get_vocabulary(ctx()); });
  EXPECT_EQ(describe(a.get()), R"(["x"])");
  EXPECT_EQ(describe(b.get()), R"(["x"])");
  EXPECT_EQ(backend().count("/auth/refresh"), 1u);
  EXPECT_EQ(on_disk()["refresh_token"], "new-refresh");
}

TEST_F(Vocabulary, ARenewalEndingAfterLogoutStoresNothing) {
  backend().on("GET", "/api/vocabulary", Reply::json(401, {}));
  test::ReplyGate renewal;
  backend().on("POST", "/auth/refresh", renewal.hold(Reply::json(200, kNewPair)));
  auto pending = std::async(std::launch::async, [&] { return get_vocabulary(ctx()); });
  // The logout must fall between the renewal's request and its reply; without this wait it could
  // come before the renewal started.
  ASSERT_TRUE(backend().wait_for_count("/auth/refresh", 1));
  ASSERT_TRUE(auth::logout(ctx()));
  renewal.open();
  // The renewal itself was answered with a good pair, but the sign-in it belonged to is gone, so
  // the request ends as if signed out.
  EXPECT_EQ(describe(pending.get()), "Not authenticated");
  EXPECT_FALSE(memory_access());
  EXPECT_FALSE(memory_refresh());
  // Neither the pair nor the email is written back, so the next start does not undo the logout.
  EXPECT_EQ(on_disk(), json::Json::object());
}

// Gives the token itself or a description of the failure, such as "Rejected(401)", so that table
// rows can hold either as text.
std::string renewal_text(const Result<auth::AccessToken>& r) {
  return r ? r->reveal() : auth::describe_renewal_failure(r.error());
}

// The back end refused the refresh token a vocabulary request sent. Every later caller
// that still holds it shares that refusal, without sending the dead token again, and
// does what a refusal does where it asked.
struct AfterRefusalCase {
  const char* name;
  std::function<std::string(auth::AuthContext&)> request;
  std::string answer;
  // The names of the events the second request raises, in order; those of the first are cleared
  // beforehand.
  std::vector<std::string> events;
  // Whether the access token is still in memory afterwards.
  bool signed_in;
};

class AfterARefusal : public Vocabulary, public testing::WithParamInterface<AfterRefusalCase> {};

TEST_P(AfterARefusal, TheRefusedTokenIsNotSentAgain) {
  const auto& c = GetParam();
  backend().on("GET", "/api/vocabulary", Reply::json(401, {}));
  // This request needs a 401 of its own, or it would never come to the point of renewing.
  backend().on("GET", "/api/me", Reply::json(401, {}));
  backend().on("POST", "/auth/refresh", Reply::json(401, {{"detail", "spent"}}));
  // Sends the refresh token and has it refused; the case's own request then meets the remembered
  // refusal.
  ASSERT_EQ(describe(get_vocabulary(ctx())), "Session expired");
  h_.events_seen_.clear();
  EXPECT_EQ(c.request(ctx()), c.answer);
  // Still the one refresh of the first request.
  EXPECT_EQ(backend().count("/auth/refresh"), 1u);
  std::vector<std::string> events;
  for (const auto& e : h_.events()) events.push_back(e.name);
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(memory_access().has_value(), c.signed_in);
  h_.drain();
}

// The three callers treat the shared refusal differently: the vocabulary asks for a new sign-in
// but keeps the old one, the account figures sign the user out first, and the dictation renewal
// only returns the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, AfterARefusal,
    testing::Values(
        AfterRefusalCase{"Vocabulary", [](auth::AuthContext& ctx) { return get_vocabulary(ctx).error().message; },
                         "Session expired", {"auth-required"}, true},
        AfterRefusalCase{"AccountFigures", [](auth::AuthContext& ctx) { return get_me(ctx).error().message; },
                         "Session expired", {"auth-changed", "auth-required"}, false},
        AfterRefusalCase{"DictationRenewal",
                         [](auth::AuthContext& ctx) {
                           // The last argument is the access token the caller saw refused. It is
                           // still the one in memory, so this asks for a real renewal.
                           return renewal_text(auth::refresh_access_token(ctx, auth::server_address(ctx),
                                                                          auth::AccessToken("old-access")).token);
                         },
                         "Rejected(401)", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A new sign-in overtook a renewal: the renewal stores nothing, and a caller that was
// waiting for it goes on with the new sign-in, as one that came after it does.
struct OvertakenCase {
  const char* name;
  std::function<std::string(auth::AuthContext&)> wait;
  std::string answer;
};

class OvertakenRenewal : public Vocabulary, public testing::WithParamInterface<OvertakenCase> {};

TEST_P(OvertakenRenewal, ItsWaitersTakeTheNewSignIn) {
  const auto& c = GetParam();
  // Only the new sign-in's token is served, so neither the old token nor the renewed pair could
  // produce the expected list.
  backend().on("GET", "/api/vocabulary", accepting("login-access", Reply::json(200, {{"terms", {"x"}}})));
  test::ReplyGate renewal;
  backend().on("POST", "/auth/refresh", renewal.hold(Reply::json(200, kNewPair)));
  test::WatchedTask<std::string> renewing([this] {
    return renewal_text(auth::refresh_access_token(ctx(), backend().address(), auth::AccessToken("old-access")).token);
  });
  ASSERT_TRUE(backend().wait_for_count("/auth/refresh", 1));
  test::WatchedTask<std::string> waiting([this, &c] { return c.wait(ctx()); });
  // The second caller must already be waiting for the renewal when the sign-in changes; one that
  // came later would simply find the new tokens.
  ASSERT_TRUE(waiting.wait_until_blocked());
  {
    // Held only within this block, so the lock is free again before the gate opens and the renewal
    // looks at the sign-in.
    auto outer = h_.auth_.lock();
    ASSERT_TRUE(auth::store_tokens(**outer, h_.events_, auth::AccessToken("login-access"),
                                   auth::RefreshToken("login-refresh"), "new@x"));
  }
  renewal.open();
  // The caller that sent the refresh gets an error, since its pair belongs to the sign-in that was
  // replaced. Only the waiter goes on with the new one.
  EXPECT_EQ(renewing.get(), R"(Other("Session changed during renewal"))");
  EXPECT_EQ(waiting.get(), c.answer);
  EXPECT_EQ(backend().count("/auth/refresh"), 1u);
  // Had the late reply been stored, "new-access" would stand here and "new-refresh" in the file.
  EXPECT_EQ(memory_access(), "login-access");
  EXPECT_EQ(on_disk()["refresh_token"], "login-refresh");
}

// The account request repeats itself with "login-access" and returns the list, whereas the
// dictation renewal returns that token itself.
INSTANTIATE_TEST_SUITE_P(
    Table, OvertakenRenewal,
    testing::Values(
        OvertakenCase{"AccountRequest",
                      [](auth::AuthContext& ctx) {
                        auto r = get_vocabulary(ctx);
                        return r ? json::dump(json::Json(*r)) : r.error().message;
                      },
                      R"(["x"])"},
        OvertakenCase{"DictationRenewal",
                      [](auth::AuthContext& ctx) {
                        // Names the same refused token as the renewal under way, which is why it
                        // waits for that one instead of sending another.
                        return renewal_text(auth::refresh_access_token(ctx, auth::server_address(ctx),
                                                                       auth::AccessToken("old-access")).token);
                      },
                      "login-access"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirovane::account
