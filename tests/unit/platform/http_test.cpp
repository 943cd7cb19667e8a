/*
 * Sends real requests to a loopback back end and checks both sides: what the caller gets back and
 * what the server recorded. Failures fall into three kinds that callers can tell apart: a request
 * refused before sending ("builder error"), one that got no answer (an error naming the URL), and
 * an answer cut short, which is still a success but marked incomplete. Later tests check that
 * settings do not leak between requests, that untrusted certificates are refused, and that proxy
 * variables have no effect.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/tls_front.hpp"
#include "support/environment.hpp"

namespace mirovane::platform::http {
namespace {
using namespace std::chrono_literals;
using test::Reply;

// The phrase depends on the exact code, not its class: 299 is in the success range but has no
// standard phrase, so it is unknown like 599.
TEST(StatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

class Http : public testing::Test {
 protected:
  // A GET of `path`, which the back end answers with `reply`, given up after `limit`.
  Request limited_get(const std::string& path, Reply reply, std::chrono::milliseconds limit) {
    backend_.on("GET", path, std::move(reply));
    Request req;
    req.url = backend_.url(path);
    req.timeout = limit;
    return req;
  }

  // GoogleTest makes a new fixture for each test, so counts of recorded requests start at zero.
  test::FakeBackend backend_;
};

TEST_F(Http, SendsJsonAndHeadersAndReadsTheWholeAnswer) {
  backend_.on("PUT", "/api/thing", Reply::text(201, "made").with_header("X-Reply", "yes"));
  auto req = json_request("PUT", backend_.url("/api/thing?x=1"), json::Json{{"b", 1}, {"a", "x"}});
  // A tab is the one control character that a header value may hold; the test on control bytes
  // below covers others that are refused.
  req.headers.push_back({"Authorization", "Bearer tok\tv"});
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, "made");
  EXPECT_TRUE(r->body_complete);
  // Sent as X-Reply and asked for in lower case: header lookup ignores case.
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto got = backend_.requests_to("/api/thing");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/api/thing?x=1");
  // The keys arrive sorted, although `b` was given first.
  EXPECT_EQ(got[0].body, R"({"a":"x","b":1})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok\tv");
  // With an Expect header the client could hold back the body until the server agrees to take it.
  EXPECT_FALSE(got[0].header("expect"));
}

TEST_F(Http, ARedirectIsAnsweredNotFollowed) {
  // Following one would carry the request's headers (the bearer token) to wherever the
  // answer points.
  backend_.on("GET", "/api/me", Reply::text(302, "").with_header("Location", backend_.url("/elsewhere")));
  backend_.on("GET", "/elsewhere", Reply::text(200, "moved"));
  Request req;
  req.url = backend_.url("/api/me");
  req.headers.push_back({"Authorization", "Bearer tok"});
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->header("location"), backend_.url("/elsewhere"));
  // The target would have answered 200, so only this count shows that it was not contacted.
  EXPECT_EQ(backend_.count("/elsewhere"), 0u);
}

TEST_F(Http, ControlBytesInHeadersAreRefusedBeforeSending) {
  backend_.on("GET", "/x", Reply::text(200, "ok"));
  // The value with a zero byte is given its length, because a plain literal would end at that byte
  // and test only "a".
  for (const std::string& value : {std::string("Bearer a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                            std::string("a\0b", 3), std::string("a\x7f"), std::string("a\x1b")}) {
    Request req;
    req.url = backend_.url("/x");
    req.headers.push_back({"Authorization", value});
    auto r = send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "builder error");
  }
  // A space is not allowed in a header name, so names are checked as well as values.
  Request bad_name;
  bad_name.url = backend_.url("/x");
  bad_name.headers.push_back({"X Bad", "v"});
  EXPECT_EQ(send(bad_name).error().message, "builder error");
  EXPECT_EQ(backend_.requests().size(), 0u);
}

TEST_F(Http, MalformedUrlsAreBuilderErrors) {
  // In turn: empty, no scheme, a scheme other than HTTP, no host, and a space in the host.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://", "http://exa mple.com/"}) {
    Request req;
    req.url = url;
    auto r = send(req);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, "builder error") << url;
  }
}

TEST_F(Http, NoAnswerNamesTheUrl) {
  std::string url;
  {
    // The back end is destroyed at the end of this block, which leaves a well-formed URL whose
    // port no longer has it listening.
    test::FakeBackend gone;
    url = gone.url("/auth/login");
  }
  Request req;
  req.url = url;
  EXPECT_EQ(send(req).error().message, "error sending request for url (" + url + ")");
}

TEST_F(Http, TimeLimitBeforeTheHeadIsASendError) {
  auto slow = Reply::text(200, "late");
  slow.delay = 3s;
  // The answer is delayed 3 s against a limit of 200 ms, so not even a status has arrived, and the
  // error is the same as for an unreachable server.
  auto req = limited_get("/slow", slow, 200ms);
  EXPECT_EQ(send(req).error().message, "error sending request for url (" + req.url + ")");
}

TEST_F(Http, TimeLimitInsideTheBodyKeepsTheStatus) {
  auto cut = Reply::text(200, "0123456789");
  // A limit the head meets even on a busy machine; the body's rest comes far past it.
  cut.body_stall = 6s;
  auto r = send(limited_get("/cut", cut, 1500ms));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_FALSE(r->body_complete);
  // An empty text alone does not tell a cut body from an empty one; callers have to look at
  // `body_complete`.
  EXPECT_EQ(r->text(), "");
}

// Requests run one after another on kept handles: nothing one request set may reach the
// next (its method, body, headers, time limit, sink).
TEST_F(Http, EachRequestCarriesOnlyItsOwnSettings) {
  backend_.on("POST", "/first", Reply::text(200, "posted"));
  auto first = json_request("POST", backend_.url("/first"), json::Json{{"a", 1}});
  first.headers.push_back({"Authorization", "Bearer first"});
  first.timeout = test::load_scaled(1500ms);  // met by the first answer even on a busy machine
  ASSERT_TRUE(send(first));

  auto slow = Reply::text(200, "slow but whole");
  // With a first limit of 1500 ms the answer comes after 2500 ms. The second request sets no
  // limit, so it fails only if the first one's is still in force.
  slow.delay = *first.timeout + 1s;  // past the first request's time limit
  backend_.on("GET", "/second", slow);
  Request second;
  second.url = backend_.url("/second");
  auto r = send(second);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "slow but whole");
  auto got = backend_.requests_to("/second");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "");
  EXPECT_FALSE(got[0].header("authorization"));
  EXPECT_FALSE(got[0].header("content-type"));

  // A streaming request's sink is not called for the plain request after it.
  std::size_t chunks = 0;
  backend_.on("GET", "/streamed", Reply::text(200, "chunked"));
  Request streamed;
  streamed.url = backend_.url("/streamed");
  // The sink returns true for each chunk and only counts them. How many there are depends on how
  // the body arrives, so the count is saved instead of being compared with a fixed number.
  ASSERT_TRUE(send_streaming(streamed, [&](const Response&, std::string_view) { return ++chunks, true; }));
  const std::size_t streamed_chunks = chunks;
  // The same request is sent again without a sink: the body must land in the response and the
  // saved count must not move.
  auto plain = send(streamed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "chunked");
  EXPECT_EQ(chunks, streamed_chunks);
}

// The authorities' store is kept between requests: a certificate no authority signed is
// still refused by every request after the first, before anything of HTTP is sent.
TEST_F(Http, AnUntrustedCertificateIsRefusedByEveryRequest) {
  backend_.on("GET", "/health", Reply::text(200, "ok"));
  // The certificate names the address used below, so the host name matches and the missing
  // authority is the reason for refusal.
  test::TlsFront front(backend_.port(), test::make_self_signed({"IP:127.0.0.1"}));
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(front.port()) + "/health";
  req.timeout = 10s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(req).error().message, send_error(req.url)) << "request " << i;
  // The front counts failures on its own side, possibly after send() has returned, hence the wait.
  // Three failures mean that each request tried a handshake and none got past it.
  EXPECT_TRUE(test::wait_until([&] { return front.failed_handshakes() == 3; })) << front.failed_handshakes();
  EXPECT_EQ(backend_.count("/health"), 0u);
}

TEST_F(Http, ProxyVariablesAreIgnored) {
  backend_.on("GET", "/direct", Reply::text(200, "direct"));
  test::ScopedEnv env;
  // Were one of these obeyed, the request would go to port 9 instead of the back end and the
  // direct answer would not come.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
    env.set(name, "http://127.0.0.1:9");
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  Request req;
  req.url = backend_.url("/direct");
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

}  // namespace
}  // namespace mirovane::platform::http
