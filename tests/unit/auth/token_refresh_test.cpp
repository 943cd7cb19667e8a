/*
 * Tests the exchange of a refresh token for a new pair, watching memory, auth.json and the number
 * of requests at a fake back end. SetUp() puts one old pair in both file and memory, and refresh()
 * then asks to replace kOld. One group of tests holds to the rule that a spent or refused refresh
 * token is not sent again. Another changes the session while a renewal is out and expects the
 * change to win. Where threads overlap, gate_ and WatchedTask fix the order of events instead of
 * sleeps.
 */
#include "auth/token_refresh.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "auth_harness.hpp"
#include "platform/log.hpp"
#include "support/stalled_save.hpp"
#include "support/watched_task.hpp"

namespace mirovane::auth {
namespace {
using namespace std::chrono_literals;
using test::Reply;

TEST(RenewalFailureDescription, NamesTheKindAndQuotesText) {
  EXPECT_EQ(describe_renewal_failure(Error{"Token refresh failed: HTTP 403", ErrorKind::Rejected, 403}), "Rejected(403)");
  EXPECT_EQ(describe_renewal_failure(Error{"no \"route\"", ErrorKind::Unreachable}), R"(Unreachable("no \"route\""))");
  EXPECT_EQ(describe_renewal_failure(Error{"a\\b\nc\x01", ErrorKind::InvalidAnswer}), R"(Other("a\\b\nc\u{1}"))");
}

// The access token the caller wants replaced. If it has been renewed already, the caller is handed
// the successor and no request is made.
const AccessToken kOld("old-access");
// The odd token_type shows that its value does not matter to a renewal; it is not stored either.
const json::Json kNewPair = {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"token_type", "x"}};

class Refresh : public testing::Test {
 protected:
  // File and memory have to start out equal, because a file that differs from memory can be taken
  // for another program's sign-in or sign-out.
  void SetUp() override {
    auto store = open_token_store();
    store->set("access_token", "old-access");
    store->set("refresh_token", "old-refresh");
    store->set("email", "e@x");
    ASSERT_TRUE(store->save());
    write_slot(h_.state().access_token, AccessToken("old-access"));
    write_slot(h_.state().refresh_token, RefreshToken("old-refresh"));
  }
  Result<AccessToken> refresh() { return refresh_access_token(h_.ctx_, h_.backend_.address(), kOld).token; }
  void answer(Reply r) { h_.backend_.on("POST", "/auth/refresh", std::move(r)); }
  // A renewal on another thread that the back end holds until the test lets it go
  // (let_go), so a test acts while it waits, however late either thread runs.
  auto renewal_in_flight() {
    h_.backend_.on("POST", "/auth/refresh", gate_.hold(Reply::json(200, kNewPair)));
    return std::async(std::launch::async, [this] { return refresh(); });
  }
  void let_go() { gate_.open(); }
  json::Json file() { return json::parse(open_token_store()->snapshot().dump()).value(); }
  // Reads the file itself, since the open store's copy would not show that a save is missing.
  json::Json on_disk() {
    std::ifstream in(h_.home_.app_data() / "auth.json");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  }
  // Changes file and memory together, so the next renewal finds them in agreement and sends this
  // token.
  void hold_refresh(const std::string& token) {
    auto store = open_token_store();
    store->set("refresh_token", token);
    ASSERT_TRUE(store->save());
    write_slot(h_.state().refresh_token, RefreshToken(token));
  }
  void expect_unchanged(const std::string& refresh = "old-refresh") {
    EXPECT_EQ(h_.access(), "old-access");
    EXPECT_EQ(h_.refresh(), refresh);
    EXPECT_EQ(on_disk()["refresh_token"], refresh);
  }
  // Gives success and failure one text form, so a single comparison shows which came and why.
  static std::string debug(const Result<AccessToken>& r) {
    return r ? "value " + r->reveal() : describe_renewal_failure(r.error());
  }
  testing_support::AuthHarness h_;
  test::ReplyGate gate_;
};

// Another program on this profile signs out, and its save stalls while it holds the data
// folder's lock; a renewal here meanwhile waits for it and, finding the file signed out
// once it may write, stores nothing: the sign-out stays, and memory follows it.
TEST_F(Refresh, ARenewalHeldUpByAnotherProgramsSignOutNeverRevivesTheFile) {
  answer(Reply::json(200, kNewPair));
  // An empty value marks a key that the stalled save removes, which is why the wait below looks
  // for missing keys.
  test::StalledSave sign_out(h_.home_.app_data() / "auth.json", {.owner_only = true},
                             {{"access_token", {}}, {"refresh_token", {}}, {"email", {}}});
  {
    // Records the old pair as what this process knows to be in the file; SetUp() fills the memory
    // slots directly and leaves this field alone. The scope gives the lock back before refresh()
    // runs.
    auto outer = h_.auth_.lock();
    (*outer)->in_file = FileTokens{AccessToken("old-access"), RefreshToken("old-refresh")};
  }
  // The result is left unchecked: what counts is the state of file and memory after the stalled
  // save has gone through.
  auto r = refresh();
  ASSERT_TRUE(sign_out.resume());
  // Polled, because the work that follows the resumed save may end after resume() has returned.
  EXPECT_TRUE(test::wait_until(
      [&] { return !on_disk().contains("refresh_token") && !get_auth_state(h_.ctx_).authenticated; }, test::kPatience))
      << on_disk().dump();
  EXPECT_FALSE(h_.refresh());
  EXPECT_FALSE(on_disk().contains("access_token")) << on_disk().dump();
  (void)r;
}

TEST_F(Refresh, SuccessWritesFileAndMemory) {
  log::set_filter("trace");
  log::Capture logs;
  answer(Reply::json(200, kNewPair));
  auto r = refresh();
  log::set_filter("error");
  ASSERT_TRUE(r) << describe_renewal_failure(r.error());
  EXPECT_EQ(r->reveal(), "new-access");
  EXPECT_EQ(h_.access(), "new-access");
  EXPECT_EQ(h_.refresh(), "new-refresh");
  // The reply has no email; it survives because a renewal replaces the two tokens and leaves the
  // other key as it was.
  EXPECT_EQ(on_disk(), (json::Json{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"email", "e@x"}}));
  auto sent = h_.backend_.requests_to("/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"old-refresh"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  // The same account stays signed in, so the page is told nothing.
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
    ErrorKind kind;
    std::uint16_t status;
    std::string debug;
  };
  int row = 0;
  // 401 and 403 are Rejected, 500 is Refused, and a 200 without a full pair or without JSON is
  // InvalidAnswer with status 0. The last two kinds both read Other as text, so the kind is
  // compared as well.
  for (const auto& c : {Case{Reply::json(401, {}), ErrorKind::Rejected, 401, "Rejected(401)"},
                        Case{Reply::json(403, {}), ErrorKind::Rejected, 403, "Rejected(403)"},
                        Case{Reply::json(500, {}), ErrorKind::Refused, 500, R"(Other("Token refresh failed: HTTP 500"))"},
                        Case{Reply::json(200, {{"access_token", "only"}}), ErrorKind::InvalidAnswer, 0,
                             R"(Other("Invalid refresh response: error decoding response body"))"},
                        Case{Reply::text(200, "<html>"), ErrorKind::InvalidAnswer, 0,
                             R"(Other("Invalid refresh response: error decoding response body"))"}}) {
    // Each row its own refresh token: one the back end refused is never sent again.
    std::string held = "old-refresh-" + std::to_string(++row);
    hold_refresh(held);
    answer(c.reply);
    auto r = refresh();
    EXPECT_EQ(debug(r), c.debug);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << c.debug;
    EXPECT_EQ(r.error().status, c.status) << c.debug;
    expect_unchanged(held);
    // A refusal is final for every later caller; any other failure is tried again.
    auto sent = h_.backend_.count("/auth/refresh");
    EXPECT_EQ(debug(refresh()), c.debug);
    // The counter runs on through the whole table, so the difference isolates the second attempt:
    // 0 requests after a 401 or 403, 1 after a 500 or an unusable body.
    EXPECT_EQ(h_.backend_.count("/auth/refresh") - sent, c.kind == ErrorKind::Rejected ? 0u : 1u) << c.debug;
  }
}

TEST_F(Refresh, WithoutAHeldRefreshTokenNothingIsSent) {
  answer(Reply::json(200, kNewPair));
  // Memory holds none, and the page has not restored the sign-in: the file's counts.
  write_slot(h_.state().refresh_token, std::nullopt);
  // A null or a number where text belongs counts as no token, just like the missing key tried
  // after the loop.
  for (const json::Json& stored : {json::Json(nullptr), json::Json(42)}) {
    open_token_store()->set("refresh_token", stored);
    auto r = refresh();
    EXPECT_EQ(debug(r), R"(Other("No refresh token available"))");
    EXPECT_TRUE(!r && r.error().is(ErrorKind::NotSignedIn));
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
  // The address is an argument here, so the context can stay as it is; the token to send still
  // comes from the fixture's state.
  auto r = refresh_access_token(h_.ctx_, address, kOld).token;
  EXPECT_EQ(debug(r), "Unreachable(\"error sending request for url (http://" + address + "/auth/refresh)\")");
  EXPECT_TRUE(!r && r.error().is(ErrorKind::Unreachable));
}

TEST_F(Refresh, AStalledServerIsUnreachableAfterFiveSeconds) {
  auto ok = Reply::json(200, kNewPair);
  // Longer than a renewal waits. With no status received, the failure is of the same kind as a
  // closed port.
  ok.delay = 8s;
  answer(ok);
  auto r = refresh();
  EXPECT_EQ(debug(r), "Unreachable(\"error sending request for url (" + h_.backend_.url("/auth/refresh") + ")\")");
  expect_unchanged();
}

TEST_F(Refresh, ABodyCutOffByTheTimeLimitIsInvalid) {
  auto ok = Reply::json(200, kNewPair);
  // Here the status has arrived and the body stalls, so the same wait ends as an invalid answer
  // and not as an unreachable server.
  ok.body_stall = 8s;
  answer(ok);
  EXPECT_EQ(debug(refresh()), R"(Other("Invalid refresh response: error decoding response body"))");
  expect_unchanged();
}

TEST_F(Refresh, APairTheFileCannotTakeStaysInMemoryAndServes) {
  // The file from SetUp() has to go first: no directory can be made where a regular file stands.
  std::filesystem::remove(h_.home_.app_data() / "auth.json");
  std::filesystem::create_directories(h_.home_.app_data() / "auth.json" / "blocker");
  answer(Reply::json(200, kNewPair));
  log::set_filter("error");
  log::Capture logs;
  // Unlike a sign-in, a renewal whose save fails still succeeds and just logs the error. The back
  // end has already replaced the old pair, so the new one in memory is what the caller needs.
  EXPECT_EQ(debug(refresh()), "value new-access");
  log::set_filter("error");
  EXPECT_EQ(h_.access(), "new-access");
  EXPECT_EQ(h_.refresh(), "new-refresh");
  EXPECT_EQ(logs.count("Saving auth.json failed ("), 1u);
  // A late caller that meant to renew the old token takes the new one; no renewal that
  // would send the spent refresh token again.
  EXPECT_EQ(debug(refresh()), "value new-access");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u);
}

TEST_F(Refresh, ACallerStillHoldingASpentTokenTakesItsRenewal) {
  answer(Reply::json(200, kNewPair));
  ASSERT_EQ(debug(refresh()), "value new-access");
  // The spent pair comes back (as a restore of an older file would bring it).
  SetUp();
  // Memory and file both show the old pair again, so neither can tell that it is spent. The answer
  // has to come from what the process remembers of the earlier renewal.
  EXPECT_EQ(debug(refresh()), "value new-access");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u) << "the spent refresh token was sent again";
  EXPECT_EQ(h_.access(), "new-access");
  EXPECT_EQ(h_.refresh(), "new-refresh");
  EXPECT_EQ(on_disk()["refresh_token"], "new-refresh");
}

TEST_F(Refresh, ConcurrentRenewalsSendTheRefreshTokenOnce) {
  auto first = renewal_in_flight();
  // Until the first request has reached the server, the second caller could still be the one that
  // sends.
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  test::WatchedTask<Result<AccessToken>> second([&] { return refresh(); });
  // Opening the gate before the second caller is seen waiting could let it arrive late and pick up
  // a finished result, and the overlap would go untested.
  ASSERT_TRUE(second.wait_until_blocked());
  let_go();
  EXPECT_EQ(debug(first.get()), "value new-access");
  EXPECT_EQ(debug(second.get()), "value new-access");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u);
}

TEST_F(Refresh, ARenewalEndingAfterLogoutDoesNotSignBackIn) {
  auto pending = renewal_in_flight();
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  // Logout returns while the renewal is still held at the server, so it does not wait for it. The
  // reply then meets a session other than the one it set out from, and its pair is dropped.
  ASSERT_TRUE(logout(h_.ctx_));
  let_go();
  auto r = pending.get();
  EXPECT_EQ(debug(r), R"(Other("Session changed during renewal"))");
  EXPECT_TRUE(!r && r.error().is(ErrorKind::SessionChanged));
  EXPECT_FALSE(h_.access());
  // The file remains as an empty object: signing out removes the keys, not the file.
  EXPECT_EQ(on_disk(), json::Json::object());
}

TEST_F(Refresh, ARenewalEndingAfterANewSignInKeepsTheNewSignIn) {
  auto pending = renewal_in_flight();
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  {
    // store_tokens() works on state the caller has locked. The scope ends that lock before the
    // renewal is let go and looks at the session again.
    auto outer = h_.auth_.lock();
    ASSERT_TRUE(store_tokens(**outer, h_.events_, AccessToken("login-access"), RefreshToken("login-refresh"), "other@x"));
  }
  let_go();
  auto r = pending.get();
  EXPECT_TRUE(!r && r.error().is(ErrorKind::SessionChanged));
  EXPECT_EQ(h_.access(), "login-access");
  EXPECT_EQ(on_disk()["refresh_token"], "login-refresh");
}

TEST_F(Refresh, OnceTheProcessEndsNoRefreshTokenIsSent) {
  answer(Reply::json(200, kNewPair));
  // From here on a renewal waits before it sends and does not fail. A token spent while the
  // process ends could leave its replacement unsaved and the spent one in the file.
  finish_renewals_for_exit(h_.ctx_);
  test::WatchedTask<std::string> late([this] { return debug(refresh()); });
  // The zero below means something once the caller is known to be waiting; before that, its thread
  // might simply not have run yet.
  ASSERT_TRUE(late.wait_until_blocked());
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
  // The end did not come (a restart that failed): the renewal goes on.
  resume_renewals(h_.ctx_);
  EXPECT_EQ(late.get(), "value new-access");
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 1u);
}

}  // namespace
}  // namespace mirovane::auth
