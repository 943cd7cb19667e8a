/*
 * Runs login() against a fake back end and checks what a sign-in leaves in memory, in auth.json,
 * in the events for the page and in the log. Tests set the reply with answer() before they call
 * login_as(), since the request goes out inside that call. The context in h_ ties the server, the
 * state and the data folder together. Later tests take the server away, block the file, and lead a
 * demo account from captcha through sign-in to renewal.
 */
#include "auth/login.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "auth/captcha.hpp"
#include "auth/jwt.hpp"
#include "auth/token_refresh.hpp"
#include "auth/token_store.hpp"
#include "auth_harness.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
using test::Reply;

class Login : public testing::Test {
 protected:
  Result<std::string> login_as(std::string email, std::optional<std::string> captcha = std::nullopt) {
    return login(h_.ctx_, LoginArgs{std::move(email), "s3cret-pass", std::move(captcha)});
  }
  // Setting a reply again for the same route replaces the one before; the table of refusals relies
  // on that as it loops.
  void answer(Reply r) { h_.backend_.on("POST", "/auth/login", std::move(r)); }
  // Asks memory, the store and the disk in turn. A store that cannot be opened makes this false,
  // and so does an auth.json that exists but holds no tokens.
  bool nothing_stored() {
    auto store = open_token_store();
    return !h_.access() && store && !store->has("access_token") &&
           !std::filesystem::exists(h_.home_.app_data() / "auth.json");
  }
  testing_support::AuthHarness h_;
};

const json::Json kTokens = {{"access_token", "acc"}, {"refresh_token", "ref"}, {"token_type", "bearer"}};

// The address has spaces and capitals on purpose: the same text must come out in the request, in
// memory, in the file and in the event, so login neither trims nor lowercases it.
TEST_F(Login, SuccessStoresTokensEverywhereAndAnnouncesIt) {
  log::set_filter("trace");
  log::Capture logs;
  answer(Reply::json(200, kTokens));
  auto r = login_as("  Someone@Example.org ", "proof==");
  // Put back before the first ASSERT, which would return from the test and leave the trace filter
  // set for later tests.
  log::set_filter("error");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Logged in");

  auto sent = h_.backend_.requests_to("/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"email":"  Someone@Example.org ","password":"s3cret-pass","captcha":"proof=="})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));

  EXPECT_EQ(h_.access(), "acc");
  EXPECT_EQ(h_.refresh(), "ref");
  EXPECT_EQ(read_slot(h_.state().email), "  Someone@Example.org ");
  auto file = json::parse_strict([&] {
    std::ifstream in(h_.home_.app_data() / "auth.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(file);
  // token_type came with the reply but is not stored; the address is, next to the pair.
  EXPECT_EQ(*file, (json::Json{{"access_token", "acc"}, {"refresh_token", "ref"}, {"email", "  Someone@Example.org "}}));
  auto events = h_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth-changed");
  EXPECT_EQ(events[0].payload, R"({"authenticated":true,"email":"  Someone@Example.org "})");
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    // The quotes belong to the search: a bare acc would also match harmless words such as access.
    EXPECT_EQ(line.find("\"acc\""), std::string::npos) << line;
  }
}

TEST_F(Login, WithoutProofTheBodyHasOnlyEmailAndPassword) {
  answer(Reply::json(200, kTokens));
  ASSERT_TRUE(login_as("a@b.c"));
  // Without a proof the captcha key is left out, not sent as null.
  EXPECT_EQ(h_.backend_.requests_to("/auth/login").at(0).body, R"({"email":"a@b.c","password":"s3cret-pass"})");
}

TEST_F(Login, RefusalsAndBadAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  const std::string not_verified = std::string(kEmailNotVerified);
  const json::Json no_type = {{"access_token", "acc"}, {"refresh_token", "ref"}};
  const json::Json numeric_type = {{"access_token", "acc"}, {"refresh_token", "ref"}, {"token_type", 1}};
  // A 2xx answer fails on its body, other answers on their status. 401 has a fixed text that drops
  // the server's detail. 403 means an unverified address just when the header is exactly 1; with
  // true or 01 it falls through to the general message: status, reason phrase and the body as
  // sent.
  const Case cases[] = {
      {"missing token_type", Reply::json(200, no_type), "Invalid server response: error decoding response body"},
      {"token_type not a text", Reply::json(200, numeric_type), "Invalid server response: error decoding response body"},
      {"2xx not JSON", Reply::text(201, "ok"), "Invalid server response: error decoding response body"},
      {"401", Reply::json(401, {{"detail", "nope"}}), "Invalid email or password"},
      {"403 with the header", Reply::text(403, "verify").with_header("x-email-not-verified", "1"), not_verified},
      {"403 header true", Reply::text(403, "verify").with_header("X-Email-Not-Verified", "true"),
       "Login failed (403 Forbidden): verify"},
      {"403 header 01", Reply::text(403, "verify").with_header("x-email-not-verified", "01"),
       "Login failed (403 Forbidden): verify"},
      {"403 without the header", Reply::text(403, R"({"detail":"captcha required"})"),
       R"(Login failed (403 Forbidden): {"detail":"captcha required"})"},
      {"500 empty body", Reply::text(500, ""), "Login failed (500 Internal Server Error): "},
      {"unknown status", Reply::text(599, "odd"), "Login failed (599 <unknown status code>): odd"},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    auto r = login_as("a@b.c");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.expected) << c.name;
    EXPECT_TRUE(nothing_stored()) << c.name;
  }
  EXPECT_TRUE(h_.events().empty());
  EXPECT_EQ(not_verified.rfind("EMAIL_NOT_VERIFIED:", 0), 0u);
}

TEST_F(Login, ClosedPortCannotConnect) {
  std::string address;
  {
    // Destroyed at the closing brace, which leaves a well-formed address where the server no
    // longer listens.
    test::FakeBackend gone;
    address = gone.address();
  }
  *h_.server_.lock() = address;
  auto r = login_as("a@b.c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Could not connect to server: error sending request for url (http://" + address + "/auth/login)");
}

TEST_F(Login, StoreFailureKeepsMemoryAndStaysQuiet) {
  // A directory where the file should be: the save cannot replace it.
  std::filesystem::create_directories(h_.home_.app_data() / "auth.json" / "blocker");
  answer(Reply::json(200, kTokens));
  auto r = login_as("a@b.c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Store save error: ", 0), 0u) << r.error().message;
  // Memory is filled although the save failed: the caller gets an error and the page no event, yet
  // the new token is held.
  EXPECT_EQ(h_.access(), "acc");
  EXPECT_TRUE(h_.events().empty());
}

TEST_F(Login, DemoAccountSignsInWithASolvedCaptchaAndRenews) {
  test::install_demo_account(h_.backend_, {.captcha_cost = 50});
  auto without = login(h_.ctx_, LoginArgs{"demo@mirovane.test", "demo-password", std::nullopt});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message.rfind("Login failed (400 Bad Request): ", 0), 0u);

  auto proof = solve_captcha(h_.backend_.address());
  // Two layers: the call itself can fail, and one that succeeds can still carry no proof.
  ASSERT_TRUE(proof && proof->has_value());
  auto wrong = login(h_.ctx_, LoginArgs{"demo@mirovane.test", "nope", *proof});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Invalid email or password");

  // Solved afresh because the first proof went out with the wrong password; the test does not
  // count on a proof being taken twice.
  proof = solve_captcha(h_.backend_.address());
  auto r = login(h_.ctx_, LoginArgs{"demo@mirovane.test", "demo-password", *proof});
  ASSERT_TRUE(r) << r.error().message;
  auto first = read_slot(h_.state().access_token).value();
  EXPECT_TRUE(jwt_exp(first));
  // No refresh token is passed in, so this works only if login kept the one it received.
  auto renewed = refresh_access_token(h_.ctx_, h_.backend_.address(), first).token;
  ASSERT_TRUE(renewed) << describe_renewal_failure(renewed.error());
  EXPECT_NE(*renewed, first);
}

}  // namespace
}  // namespace mirovane::auth
