/*
 * Runs whole dictation sessions against a fake backend: token renewal when it is due, the
 * WebSocket handshake, paced audio frames, the done message and the wait for the last result.
 * Audio enters through a bounded channel, and dropping its sender ends the dictation. The
 * Streaming fixture holds the context, the cancel token and shortened timings; outcomes are read
 * from the frames the backend saw, the emitted events, the log and the notifications.
 * connect_and_stream returns its error to the caller, while ws_session_task logs it and notifies
 * the user of connection failures.
 */
#include "dictation/streaming_client.hpp"
#include "dictation/streaming_task.hpp"

#include <cmath>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "account/billing.hpp"
#include "auth/error.hpp"
#include "auth/token_store.hpp"
#include "context/identity.hpp"
#include "platform/kv_store.hpp"
#include "platform/log.hpp"
#include "support/desktop_bus.hpp"
#include "support/environment.hpp"
#include "unit/auth/auth_harness.hpp"

namespace mirovane::dictation {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using auth::testing_support::AuthHarness;
using test::Reply;
using test::WsConnection;
using test::WsFrame;
using test::WsPeer;
using test::WsScript;

// What the client sends when no settings are stored. Tests compare it byte for byte, so the sorted
// key order is part of the expectation.
constexpr auto kDone = R"({"backend":"groq","polish":true,"type":"done"})";

// One full chunk of equal samples; it leaves as a single binary frame of 3072 bytes, two per
// sample.
AudioChunk chunk(float fill = 0.25f) { return AudioChunk(kChunkSamples, fill); }

// Answers the done message with a last result and a Close.
WsScript answering_done(std::vector<std::string> greeting = {}) {
  WsScript s;
  s.greeting = std::move(greeting);
  s.on_frame = [](WsPeer& peer, const WsFrame& f) {
    // Binary frames are audio and get no answer, so the reply waits for the first text frame,
    // which is the done message.
    if (f.binary) return;
    peer.send_text(R"({"type":"transcription","text":"last"})");
    peer.close(1000, "done");
  };
  return s;
}

class Streaming : public testing::Test {
 protected:
  void SetUp() override { log::set_filter("info"); }
  void TearDown() override {
    // Lets work still queued in the pool finish before the log filter changes and the members are
    // destroyed.
    h_.drain();
    log::set_filter("");
  }

  // Runs the session on its own thread; the caller keeps the sender.
  std::future<Result<void>> start(std::optional<std::string> token, Receiver<AudioChunk> rx,
                                  std::string server = {}) {
    if (server.empty()) server = h_.backend_.address();
    // The token and server are copied because the session outlives this call, and mutable lets the
    // receiver be moved on. cancel_ and timing_ are reached through this, so a test must adjust
    // timing_ before it starts a session.
    return std::async(std::launch::async, [this, token, server, rx = std::move(rx)]() mutable {
      auto bearer = token ? std::optional(auth::AccessToken(*token)) : std::nullopt;
      return connect_and_stream(h_.ctx_, server, std::move(bearer), std::move(rx), cancel_, timing_);
    });
  }
  // Runs a session over chunks already queued, the input closed.
  Result<void> run(std::optional<std::string> token, std::vector<AudioChunk> chunks = {}, std::string server = {}) {
    // Nothing receives while the chunks are queued, so a list longer than the capacity of 32 would
    // fail the Sent check.
    auto [tx, rx] = channel<AudioChunk>(32);
    for (auto& c : chunks) EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Sent);
    // Closing the input up front makes the session send what is queued and then go straight to the
    // done message.
    tx.reset();
    return start(std::move(token), std::move(rx), std::move(server)).get();
  }

  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : h_.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  WsConnection only_connection() {
    // Waits for the connection to end, so that the frames and close details read afterwards are
    // complete. Asking for exactly one connection also catches a second attempt.
    EXPECT_TRUE(h_.backend_.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].ended; }));
    return h_.backend_.ws_connection(0);
  }
  // Into memory and the file, as a sign-in leaves it.
  void store_refresh_token(std::string_view token) {
    auth::write_slot(h_.state().refresh_token, auth::RefreshToken(std::string(token)));
    auto store = auth::open_token_store();
    ASSERT_TRUE(store);
    store->set("refresh_token", std::string(token));
    ASSERT_TRUE(store->save());
  }

  log::Capture logs_;
  AuthHarness h_;
  platform::CancelToken cancel_;
  // Short waits keep the tests quick. final_wait bounds the time between the done message and the
  // server's last result; tests that reach this limit, or must not reach it, set their own value.
  StreamTiming timing_{.idle_poll = 5ms, .drain_pause = 10ms, .final_wait = 3s, .open_limit = 5s, .close_limit = 1s};
};

struct HeaderCase {
  const char* name;
  std::optional<std::string> token;
};

class Handshake : public Streaming, public testing::WithParamInterface<HeaderCase> {};

TEST_P(Handshake, CarriesOnlyTheBearerHeaderOfItsOwn) {
  h_.backend_.on_ws("/ws/transcribe", answering_done());
  ASSERT_TRUE(run(GetParam().token));

  auto conn = only_connection();
  std::set<std::string> names;
  for (const auto& [k, v] : conn.handshake.headers) {
    std::string n = k;
    // HTTP header names ignore case, so they are lowered before the comparison. The inner cast is
    // needed because tolower is undefined for negative char values.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(n);
  }
  std::set<std::string> standard{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"};
  if (GetParam().token) standard.insert("authorization");
  // The sets must be equal, so any header added beyond the standard handshake fails the test just
  // as a missing one does.
  EXPECT_EQ(names, standard);
  EXPECT_EQ(conn.handshake.header("Authorization"),
            GetParam().token ? std::optional<std::string>("Bearer " + *GetParam().token) : std::nullopt);
  EXPECT_EQ(conn.handshake.target, "/ws/transcribe");

  std::string url = "ws://" + h_.backend_.address() + "/ws/transcribe";
  EXPECT_EQ(logs_.count(fmt::format("[ws] Connecting to {} (token={})", url, GetParam().token ? "yes" : "no")), 1u);
  EXPECT_EQ(logs_.count("WebSocket connected to " + url), 1u);
  EXPECT_EQ(events_named("recording-status"), std::vector<std::string>{"\"connected\""});
  // No audio: only the done message, then the server's last result is relayed before it closes.
  ASSERT_EQ(conn.frames.size(), 1u);
  EXPECT_EQ(conn.frames[0].bytes, kDone);
  EXPECT_EQ(events_named("transcription-complete").size(), 1u);
  EXPECT_EQ(logs_.count("Timeout waiting for transcription result"), 0u);
  // The opaque token carries no expiry that could be read, so the session connects with it as it
  // is.
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), 0u);
  if (GetParam().token) {
    EXPECT_EQ(logs_.count(*GetParam().token), 0u) << "the token is never logged";
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, Handshake,
                         testing::Values(HeaderCase{"WithToken", "opaque-token"}, HeaderCase{"WithoutToken", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  unsigned status;
  bool forced_logout;
};

class HandshakeRefused : public Streaming, public testing::WithParamInterface<RefusalCase> {};

TEST_P(HandshakeRefused, ExpiredSignInOrConnectionFailure) {
  WsScript s;
  // Makes the backend answer the upgrade with an ordinary HTTP reply instead of switching
  // protocols.
  s.refuse = Reply::json(GetParam().status, {{"detail", "no"}});
  h_.backend_.on_ws("/ws/transcribe", s);
  // The same token the session will use is put in memory, so that the forced logout below has
  // something to clear.
  auth::write_slot(h_.state().access_token, auth::AccessToken("tok"));
  auto r = run("tok");
  ASSERT_FALSE(r);
  auto auth_required = events_named("auth-required");
  // 401 and 403 end the sign-in and raise no recording-error, so the user hears of one problem and
  // not two. Any other status, here 500, is a failed connection and raises no auth-required.
  if (GetParam().forced_logout) {
    EXPECT_EQ(r.error().message, "Session expired \u2014 please log in again");
    EXPECT_EQ(r.error().kind, ErrorKind::Rejected);
    EXPECT_TRUE(events_named("recording-error").empty());
    EXPECT_EQ(auth_required, std::vector<std::string>{R"({"reason":"session_expired"})"});
    EXPECT_FALSE(h_.access());
    // The notification may still be queued in the pool; without the drain the count below could be
    // taken too early.
    h_.drain();
    ASSERT_EQ(h_.notifications().size(), 1u);
    EXPECT_EQ(h_.notifications()[0].name, "Session Expired");
    EXPECT_EQ(logs_.count(fmt::format("[ws] Handshake rejected (HTTP {}) \u2014 session expired", GetParam().status)), 1u);
  } else {
    std::string text = fmt::format(
        "Could not connect to server at {}. Error: HTTP error: 500 Internal Server Error. Check the URL and try again.",
        h_.backend_.address());
    EXPECT_EQ(r.error().message, text);
    EXPECT_EQ(r.error().kind, ErrorKind::Unreachable) << "the server answered, but the session could not connect";
    // The payload is a JSON string, so the expected text is quoted and escaped by dump before the
    // comparison.
    EXPECT_EQ(events_named("recording-error"), std::vector<std::string>{json::dump(json::Json(text))});
    EXPECT_TRUE(auth_required.empty());
  }
  EXPECT_TRUE(events_named("recording-status").empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, HandshakeRefused,
                         testing::Values(RefusalCase{401, true}, RefusalCase{403, true}, RefusalCase{500, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(Streaming, RefusedBeforeConnecting) {
  // A token that a header cannot carry, and an address that makes no URL: nothing is sent.
  auto bad_token = run(std::string("tok\r\nX-Evil: 1"));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().message.rfind("Invalid WS request: ", 0), 0u) << bad_token.error().message;
  // This is part of the token, and the error text must not repeat the credential.
  EXPECT_EQ(bad_token.error().message.find("X-Evil"), std::string::npos);
  auto bad_url = run(std::nullopt, {}, "host name:80");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message.rfind("Invalid WS URL: ", 0), 0u) << bad_url.error().message;
  // Both sessions fail while their request is being built, so the backend counts no connection and
  // listeners hear nothing.
  EXPECT_EQ(h_.backend_.ws_connection_count(), 0u);
  EXPECT_TRUE(h_.events().empty());
}

TEST_F(Streaming, QueuedChunksLeaveAtRealTimePaceCorrectlyEncoded) {
  h_.backend_.on_ws("/ws/transcribe", answering_done());
  std::vector<AudioChunk> chunks(7, chunk(0.0f));
  // The first seven samples cover full scale, truncation, clamping and NaN; the rest of the chunk
  // stays zero.
  const float firsts[] = {1.0f, -1.0f, 0.5f, -1.5f, std::nanf(""), 1.5f, -0.5f};
  std::copy(std::begin(firsts), std::end(firsts), chunks[0].begin());
  auto started = Clock::now();
  ASSERT_TRUE(run("tok", chunks));

  auto conn = only_connection();
  // Seven audio frames and the done message.
  ASSERT_EQ(conn.frames.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(conn.frames[i].binary);
    EXPECT_EQ(conn.frames[i].bytes.size(), 3072u);
  }
  // Two bytes per sample, low byte first: 0.5 becomes 16383, or 0x3fff, sent as ff 3f, and -0.5
  // becomes -16383, or 0xc001, sent as 01 c0. The length 14 must be given because the literal
  // contains zero bytes, at which a plain conversion would stop.
  EXPECT_EQ(conn.frames[0].bytes.substr(0, 14), std::string("\xff\x7f\x01\x80\xff\x3f\x00\x80\x00\x00\xff\x7f\x01\xc0", 14));
  EXPECT_EQ(conn.frames[1].bytes, std::string(3072, '\0'));
  // Every chunk was queued before the session started, so only the pace keeps the
  // seventh frame from leaving at once: six durations after the first send at least.
  EXPECT_GE(conn.frames[6].at - started, 6 * 96ms);
  // Gaps are measured on arrival, which can trail each write by the server's own
  // wake-up on a loaded machine, shortening the gap after it (77 ms seen under load);
  // a burst would show as a gap near zero, so half a chunk's duration tells them apart.
  for (std::size_t i = 1; i < 7; ++i) EXPECT_GE(conn.frames[i].at - conn.frames[i - 1].at, 48ms) << i;
  EXPECT_FALSE(conn.frames[7].binary);
  EXPECT_EQ(conn.frames[7].bytes, kDone);
  EXPECT_EQ(logs_.count("WS sending audio frame #5 (3072 bytes)"), 1u);
  EXPECT_EQ(logs_.count("WS sending audio frame #6"), 0u);
  EXPECT_EQ(logs_.count("Audio channel disconnected, sending done signal..."), 1u);
  EXPECT_EQ(logs_.count(std::string("Sending done message: ") + kDone), 1u);
}

TEST_F(Streaming, RelaysServerMessagesWhileWaitingForAudio) {
  h_.backend_.on_ws("/ws/transcribe", answering_done({R"({"type":"transcription","text":"early"})"}));
  auto [tx, rx] = channel<AudioChunk>(32);
  auto session = start("tok", std::move(rx));
  ASSERT_TRUE(test::wait_until([&] { return !events_named("transcription-complete").empty(); }));
  // No audio has been sent yet, so the result was relayed by the polling that goes on while the
  // channel is empty.
  EXPECT_TRUE(h_.backend_.ws_connection(0).frames.empty());
  EXPECT_NE(events_named("transcription-complete")[0].find("early"), std::string::npos);
  // The session waits for audio as long as a sender exists; without this, get() would not return.
  tx.reset();
  EXPECT_TRUE(session.get());
}

TEST_F(Streaming, ServerCloseMidStreamThenFailedSendEndsQuietly) {
  WsScript s;
  // The server closes at the first audio frame while the client still has chunks to send. A send
  // that fails after a Close counts as the end of the session, so the result is a success and
  // neither an event nor a notification reports an error.
  s.on_frame = [](WsPeer& peer, const WsFrame& f) {
    if (f.binary) peer.close(1000, "bye");
  };
  h_.backend_.on_ws("/ws/transcribe", s);
  auto r = run("tok", std::vector<AudioChunk>(6, chunk()));
  ASSERT_TRUE(r) << r.error().message;
  auto conn = only_connection();
  // The chunks leave 96 ms apart, so the Close arrives while some of the six are still queued.
  EXPECT_LT(conn.frames.size(), 6u);
  for (const auto& f : conn.frames) EXPECT_TRUE(f.binary) << "no done message after the failed send";
  EXPECT_EQ(logs_.count("[ws] send failed after server close code=1000"), 1u);
  EXPECT_TRUE(events_named("recording-error").empty());
  EXPECT_TRUE(h_.notifications().empty());
}

TEST_F(Streaming, ServerCloseWhileSilentMakesTheDoneMessageFailAndTheWaitRunOut) {
  h_.backend_.on_ws("/ws/transcribe", WsScript{});
  timing_.final_wait = 300ms;
  auto [tx, rx] = channel<AudioChunk>(32);
  auto session = start("tok", std::move(rx));
  ASSERT_TRUE(h_.backend_.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].upgraded; }));
  h_.backend_.ws_peer(0)->close(1001, "going away");
  // The client must have read the Close before the input ends. Otherwise the done message might
  // still be written without an error, and the failure expected below would not occur.
  ASSERT_TRUE(test::wait_until([&] { return logs_.count("[ws] Server-initiated close: code=1001") == 1; }));
  auto t0 = Clock::now();
  tx.reset();
  EXPECT_TRUE(session.get());
  // No result can come over a closed connection, but the session still waits out final_wait before
  // it ends, and still ends without an error.
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_EQ(logs_.count("Failed to send done signal: "), 1u);
  EXPECT_EQ(logs_.count("Timeout waiting for transcription result"), 1u);
}

TEST_F(Streaming, FinalWaitEndsAtItsDeadlineWithTheClientsClose) {
  h_.backend_.on_ws("/ws/transcribe", WsScript{});  // never answers
  timing_.final_wait = 300ms;
  auto t0 = Clock::now();
  ASSERT_TRUE(run("tok", {chunk()}));
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_EQ(logs_.count("Timeout waiting for transcription result"), 1u);
  auto conn = only_connection();
  // The audio chunk and the done message; the Close is recorded apart from these.
  EXPECT_EQ(conn.frames.size(), 2u);
  EXPECT_TRUE(conn.client_closed);
  EXPECT_FALSE(conn.client_close_code) << "the client's Close has no payload";
}

TEST_F(Streaming, AbortDropsTheConnectionWithoutCloseOrDoneAndDiscardsTheQueue) {
  h_.backend_.on_ws("/ws/transcribe", WsScript{});
  // Ending gracefully would send the queue and the done message and wait for the answer.
  timing_.final_wait = 60s;
  auto [tx, rx] = channel<AudioChunk>(32);
  // At 96 ms each, ten chunks need most of a second to leave, so an abort right after the first
  // frame finds others still queued.
  for (int i = 0; i < 10; ++i) tx.try_send(chunk());
  auto task = spawn_ws_session(h_.ctx_, h_.backend_.address(), auth::AccessToken("tok"), std::move(rx), {.timing = timing_}).value();
  ASSERT_TRUE(h_.backend_.wait_for_ws([](const auto& all) { return all.size() == 1 && !all[0].frames.empty(); }));
  task.abort();
  ASSERT_TRUE(task.join_for(test::load_scaled(2s)));
  // Closed shows that the receiver went away with the session, and the queued chunks with it.
  EXPECT_EQ(tx.try_send(chunk()), SendStatus::Closed);
  auto conn = only_connection();
  EXPECT_LT(conn.frames.size(), 10u);
  for (const auto& f : conn.frames) EXPECT_TRUE(f.binary);
  EXPECT_FALSE(conn.client_closed);
  // An abort is no failure, so the task must not log one.
  EXPECT_EQ(logs_.count("WebSocket error"), 0u);
}

struct RenewalCase {
  const char* name;
  std::int64_t expires_in;  // seconds after the clock's now
  bool renews;
};

class Renewal : public Streaming, public testing::WithParamInterface<RenewalCase> {};

TEST_P(Renewal, RenewsATokenThatExpiresWithinADay) {
  // A fixed clock makes the boundary exact. With now at 1,000,000 an expiry of 1,086,400, a full
  // day ahead, is still renewed, while 1,086,401 is left alone.
  h_.ctx_.now = [] { return std::chrono::sys_seconds(1'000'000s); };
  store_refresh_token("r1");
  // Expires far beyond the fixed clock, so the renewed token is not due for renewal itself.
  auto fresh = test::make_jwt({{"exp", 9'000'000'000}});
  h_.backend_.on("POST", "/auth/refresh", Reply::json(200, {{"access_token", fresh}, {"refresh_token", "r2"}}));
  h_.backend_.on_ws("/ws/transcribe", answering_done());
  auto old = test::make_jwt({{"exp", 1'000'000 + GetParam().expires_in}});
  ASSERT_TRUE(run(old));
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), GetParam().renews ? 1u : 0u);
  // A renewed token must be used for this very handshake, not just kept for the next session.
  EXPECT_EQ(only_connection().handshake.header("Authorization"), "Bearer " + (GetParam().renews ? fresh : old));
}

INSTANTIATE_TEST_SUITE_P(Window, Renewal,
                         testing::Values(RenewalCase{"Expired", -5, true}, RenewalCase{"ExactlyADay", 86400, true},
                                         RenewalCase{"JustOverADay", 86401, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streaming, RenewalFailuresEndTheSessionBeforeConnecting) {
  h_.ctx_.now = [] { return std::chrono::sys_seconds(1'000'000s); };
  // Ten seconds of life are left, so each session below has to renew before it may connect.
  auto expiring = test::make_jwt({{"exp", 1'000'010}});
  h_.backend_.on_ws("/ws/transcribe", answering_done());

  store_refresh_token("r1");
  h_.backend_.on("POST", "/auth/refresh", Reply::json(401, {{"detail", "no"}}));
  auto rejected = run(expiring);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "Session expired \u2014 please log in again");
  EXPECT_EQ(logs_.count("[ws] Refresh rejected (HTTP 401) \u2014 session expired"), 1u);
  EXPECT_EQ(events_named("auth-required").size(), 1u);

  // A refused refresh token is never sent again: each failure below holds a token of its own.
  store_refresh_token("r2");
  // A 500 says nothing about the refresh token, so it is reported as a failed renewal and not as
  // an expired session.
  h_.backend_.on("POST", "/auth/refresh", Reply::json(500, {{"detail", "no"}}));
  auto other = run(expiring);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Cannot renew credentials: Token refresh failed: HTTP 500");

  std::uint16_t closed_port;
  {
    // Starting a backend and destroying it at the end of the scope yields a port where nothing
    // listens any more.
    test::FakeBackend gone;
    closed_port = gone.port();
  }
  store_refresh_token("r3");
  // The renewal goes to the server given for the session, so the dead address is already met
  // there, before any WebSocket is tried.
  auto unreachable = run(expiring, {}, fmt::format("127.0.0.1:{}", closed_port));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message.rfind("Cannot reach server to renew credentials: ", 0), 0u)
      << unreachable.error().message;

  EXPECT_EQ(h_.backend_.ws_connection_count(), 0u);
  // recording-error reports connection failures, and none of these sessions got as far as
  // connecting.
  EXPECT_TRUE(events_named("recording-error").empty());
}

// A dictation and the account figures meet a refused renewal together, and the tokens
// they renew belong either to the sign-in still held or to one signed out meanwhile.
class SharedRefusal : public Streaming {
 protected:
  void SetUp() override {
    Streaming::SetUp();
    h_.ctx_.now = [] { return std::chrono::sys_seconds(1'000'000s); };
    // This 401 drives get_me into a renewal. The dictation needs the same renewal for another
    // reason: its token is about to expire.
    h_.backend_.on("GET", "/api/me", Reply::json(401, {{"detail", "expired"}}));
    auto refusal = Reply::json(401, {{"detail", "refresh token already used"}});
    refusal.delay = 1s;  // long enough for the second caller to meet the first one's renewal
    h_.backend_.on("POST", "/auth/refresh", refusal);
    h_.backend_.on_ws("/ws/transcribe", answering_done());
  }
  void sign_in(const std::string& access, const std::string& refresh, const std::string& email) {
    auto outer = h_.auth_.lock();
    ASSERT_TRUE(auth::store_tokens(**outer, h_.events_, auth::AccessToken(access), auth::RefreshToken(refresh), email));
  }
  std::future<std::string> get_me() {
    return std::async(std::launch::async, [this] {
      auto r = account::get_me(h_.ctx_);
      return r ? std::string("ok") : r.error().message;
    });
  }
  std::future<std::string> dictate(const std::string& token) {
    auto [tx, rx] = channel<AudioChunk>(32);
    // No audio is needed, as the refusal comes before the connection. With the input closed, even
    // a session that did connect would end by itself.
    tx.reset();
    auto session = start(token, std::move(rx));
    // Reduces the result to text so that both kinds of caller can be compared alike; a future can
    // only be moved, hence the mutable closure.
    return std::async(std::launch::async, [session = std::move(session)]() mutable {
      auto r = session.get();
      return r ? std::string("ok") : r.error().message;
    });
  }
  std::size_t forced_logouts() const {
    std::size_t n = 0;
    // Each match adds one, as a bool converts to 0 or 1. Filtering on the reason leaves out
    // auth-changed events with another cause.
    for (const auto& e : h_.events())
      n += e.name == "auth-changed" && e.payload.find("session_expired") != std::string::npos;
    return n;
  }
  const std::string expiring_ = test::make_jwt({{"exp", 1'000'010}});
};

TEST_F(SharedRefusal, ADictationAndGetMeSignOutOnce) {
  // Declared before the notification server and so destroyed after it, which gives the server a
  // bus for its whole life.
  test::DbusSession bus;
  test::FakeNotificationServer desktop;
  // Copies of this callback share one ErrorNotifications object, so whatever it remembers carries
  // over from one notice and one round to the next.
  h_.ctx_.notify = [shown = std::make_shared<auth::ErrorNotifications>()](std::string_view title, std::string_view body) {
    shown->show(title, body);
  };
  // Which caller sees the refusal first varies from round to round.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    sign_in(expiring_, fmt::format("refresh-{}", round), "e@x");
    auto me = get_me();
    // The backend's count runs on across rounds, hence round + 1. Once the request is in, its
    // reply is still a second away, so the dictation started next meets a renewal under way.
    ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", round + 1));
    auto dictation = dictate(expiring_);
    EXPECT_EQ(me.get(), "Session expired");
    EXPECT_EQ(dictation.get(), "Session expired \u2014 please log in again");
    EXPECT_FALSE(h_.access());
  }
  // Two callers cost one request per round: the second takes over the refusal instead of sending
  // the same refresh token again. The forced logout, the auth-required event and the notice must
  // therefore come once per round as well.
  EXPECT_EQ(h_.backend_.count("/auth/refresh"), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(forced_logouts(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(events_named("auth-required").size(), static_cast<std::size_t>(kRounds));
  h_.drain();  // the notices are shown from the blocking pool
  auto shown = desktop.received();
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kRounds));
  for (const auto& n : shown) EXPECT_EQ(n.title, "Session Expired");
  EXPECT_EQ(h_.backend_.ws_connection_count(), 0u);
}

struct StaleCase {
  const char* name;
  bool dictation;  // else get_me
};

class StaleRefusal : public SharedRefusal, public testing::WithParamInterface<StaleCase> {};

TEST_P(StaleRefusal, NeverSignsOutTheNewSignIn) {
  // The refusal comes only once the new sign-in is made, however late this thread runs.
  test::ReplyGate refusal;
  // Replaces the delayed refusal from SetUp with one that is held back until open() is called.
  h_.backend_.on("POST", "/auth/refresh", refusal.hold(Reply::json(401, {{"detail", "refresh token already used"}})));
  sign_in(expiring_, "old-refresh", "old@x");
  auto call = GetParam().dictation ? dictate(expiring_) : get_me();
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  // The order matters here: the renewal must already be under way with the old refresh token, and
  // both the logout and the new sign-in must be done before the gate opens. Otherwise the refusal
  // would concern the sign-in still held, and signing out would be right.
  ASSERT_TRUE(auth::logout(h_.ctx_));
  sign_in("new-access", "new-refresh", "new@x");
  // Counted after the logout and the new sign-in, so events of their own do not blur what the
  // refusal causes.
  auto events_before = h_.events().size();
  refusal.open();
  // The old call still fails for its own caller; only the effects on the new sign-in are held
  // back.
  EXPECT_NE(call.get(), "ok");
  EXPECT_EQ(h_.access(), "new-access");
  EXPECT_EQ(h_.refresh(), "new-refresh");
  // The file is checked besides memory, since a logout that spared one and cleared the other would
  // otherwise go unnoticed.
  EXPECT_EQ(auth::open_token_store()->get("refresh_token"), json::Json("new-refresh"));
  EXPECT_EQ(h_.events().size(), events_before) << "the stale refusal emitted events";
  h_.drain();
  EXPECT_TRUE(h_.notifications().empty());
}

INSTANTIATE_TEST_SUITE_P(Callers, StaleRefusal,
                         testing::Values(StaleCase{"Dictation", true}, StaleCase{"GetMe", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streaming, AbortEndsTheWaitForARenewal) {
  h_.ctx_.now = [] { return std::chrono::sys_seconds(1'000'000s); };
  store_refresh_token("r1");
  auto slow = Reply::json(200, {{"access_token", "a2"}, {"refresh_token", "r2"}});
  slow.delay = 60s;  // far beyond the bound below: the abort does not wait for it
  h_.backend_.on("POST", "/auth/refresh", slow);
  auto [tx, rx] = channel<AudioChunk>(32);
  auto task = spawn_ws_session(h_.ctx_, h_.backend_.address(), auth::AccessToken(test::make_jwt({{"exp", 1'000'010}})), std::move(rx),
                               {.timing = timing_}).value();
  // Makes sure that the session is inside the renewal; an abort before that would prove nothing
  // about ending the wait.
  ASSERT_TRUE(h_.backend_.wait_for_count("/auth/refresh", 1));
  task.abort();
  EXPECT_TRUE(task.join_for(test::load_scaled(500ms)));
  EXPECT_EQ(h_.backend_.ws_connection_count(), 0u);
}

TEST_F(Streaming, SessionTaskNotifiesConnectionFailures) {
  std::uint16_t closed_port;
  {
    test::FakeBackend gone;
    closed_port = gone.port();
  }
  std::string address = fmt::format("127.0.0.1:{}", closed_port);
  auto [tx, rx] = channel<AudioChunk>(32);
  // Runs on this thread, so the task is over when the checks begin. The open sender does no harm
  // because the connection fails before any audio is awaited.
  ws_session_task(h_.ctx_, address, auth::AccessToken("tok"), std::move(rx), cancel_, {.timing = timing_});
  ASSERT_EQ(h_.notifications().size(), 1u);
  EXPECT_EQ(h_.notifications()[0].name, "Connection Failed");
  // The notification keeps to the address and the advice; the technical cause stays in the
  // session's error text.
  EXPECT_EQ(h_.notifications()[0].payload,
            fmt::format("Could not connect to server at {}. Check the URL and try again.", address));
  EXPECT_EQ(logs_.count("WebSocket error: Could not connect to server at " + address), 1u);
  ASSERT_EQ(events_named("recording-error").size(), 1u);

  // A renewal that cannot reach the server is no failed connection: only its error line.
  h_.ctx_.now = [] { return std::chrono::sys_seconds(1'000'000s); };
  store_refresh_token("r1");
  auto [renew_tx, renew_rx] = channel<AudioChunk>(32);
  ws_session_task(h_.ctx_, address, auth::AccessToken(test::make_jwt({{"exp", 1'000'010}})), std::move(renew_rx), cancel_,
                  {.timing = timing_});
  EXPECT_EQ(logs_.count("WebSocket error: Cannot reach server to renew credentials: "), 1u);
  // The total still includes the notification from the first half, so one means that none was
  // added.
  EXPECT_EQ(h_.notifications().size(), 1u);
}

TEST_F(Streaming, SessionTaskNotifiesALostConnection) {
  // Held by pointer so that the server can be destroyed while the session is running.
  auto backend = std::make_unique<test::FakeBackend>();
  backend->on_ws("/ws/transcribe", WsScript{});
  std::string address = backend->address();
  auto [tx, rx] = channel<AudioChunk>(32);
  auto task = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    ws_session_task(h_.ctx_, address, auth::AccessToken("tok"), std::move(rx), cancel_, {.timing = timing_});
  });
  ASSERT_TRUE(backend->wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].upgraded; }));
  backend.reset();  // the server goes away without a Close
  // A lost peer may show only when something is written, so chunks keep coming until the session
  // ends. Forty rounds of 100 ms limit this to about four seconds.
  for (int i = 0; i < 40 && task.wait_for(100ms) != std::future_status::ready; ++i) tx.try_send(chunk());
  ASSERT_EQ(task.wait_for(2s), std::future_status::ready);
  ASSERT_EQ(h_.notifications().size(), 1u);
  EXPECT_EQ(h_.notifications()[0].name, "Connection Lost");
  EXPECT_EQ(h_.notifications()[0].payload, "Release hotkey and try again.");
  auto errors = events_named("recording-error");
  // Chunks went on arriving around the failure, but it is reported once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Connection lost. Release hotkey and try again. Error: "), std::string::npos);
}

TEST(RealtimePace, WaitsForTheRestOfTheChunksDuration) {
  // The first argument is the time already spent on the chunk. 1536 samples at 16000 per second
  // last 96 ms, so after 40 ms another 56 remain; after 200 ms the wait is zero, never negative.
  EXPECT_EQ(realtime_pace_wait(0ms, 1536, 16000), 96ms);
  EXPECT_EQ(realtime_pace_wait(40ms, 1536, 16000), 56ms);
  EXPECT_EQ(realtime_pace_wait(200ms, 1536, 16000), 0ns);
  EXPECT_EQ(realtime_pace_wait(0ms, 16000, 16000), 1s);
}

struct DoneCase {
  const char* name;
  json::Json settings;  // keys to store
  std::string_view message;
};

class DoneMessage : public testing::TestWithParam<DoneCase> {
 protected:
  // Each case gets a fixture of its own and with it a fresh home, so settings stored for one case
  // do not reach the next.
  test::PrivateHome home_;
};

TEST_P(DoneMessage, ComesFromTheSettings) {
  // Without settings nothing is written, so that case also covers a missing settings file.
  if (!GetParam().settings.empty()) {
    auto store = platform::open_app_store(context::kIdentifier, "settings.json");
    ASSERT_TRUE(store);
    for (const auto& [k, v] : GetParam().settings.items()) store->set(k, v);
    ASSERT_TRUE(store->save());
  }
  EXPECT_EQ(done_message_json(), GetParam().message);
}

// Two of the three are active; only their texts reach the message, in list order.
const json::Json kRules = json::Json::array({{{"id", "1"}, {"text", "Be formal"}, {"active", true}},
                                             {{"id", "2"}, {"text", "No slang"}, {"active", false}},
                                             {{"id", "3"}, {"text", "Short"}, {"active", true}}});
// Each entry fails in its own way: active is text and not a boolean, text is a number, the entry
// is no object, text is absent. A skipped rule does not switch polish on either.
const json::Json kOddRules = json::Json::array({{{"text", "a"}, {"active", "true"}},
                                                {{"text", 5}, {"active", true}},
                                                "plain text",
                                                {{"active", true}}});

// Polish is on unless polish_enabled is the boolean false; the text "false" leaves it on, and a
// usable active rule overrides even the boolean. The language is left out unless it is a string,
// and the backend falls back to its default in the same way. Empty strings are strings, so they
// are kept as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, DoneMessage,
    testing::Values(
        DoneCase{"NothingStored", json::Json::object(), kDone},
        DoneCase{"PolishOff", {{"polish_enabled", false}}, R"({"backend":"groq","polish":false,"type":"done"})"},
        DoneCase{"PolishOffAsText", {{"polish_enabled", "false"}}, kDone},
        DoneCase{"ActiveRulesForcePolish",
                 {{"polish_enabled", false}, {"personalization_rules", kRules}},
                 R"({"backend":"groq","polish":true,"rules":["Be formal","Short"],"type":"done"})"},
        DoneCase{"OddRulesSkipped",
                 {{"polish_enabled", false}, {"personalization_rules", kOddRules}},
                 R"({"backend":"groq","polish":false,"type":"done"})"},
        DoneCase{"RulesNotAList", {{"personalization_rules", {{"text", "x"}, {"active", true}}}}, kDone},
        DoneCase{"LanguageAndBackend",
                 {{"transcription_language", "de"}, {"stt_backend", "deepgram"}},
                 R"({"backend":"deepgram","language":"de","polish":true,"type":"done"})"},
        DoneCase{"EmptyTextsKept",
                 {{"transcription_language", ""}, {"stt_backend", ""}},
                 R"({"backend":"","language":"","polish":true,"type":"done"})"},
        DoneCase{"NullLanguageAndNumberBackend", {{"transcription_language", nullptr}, {"stt_backend", 5}}, kDone}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirovane::dictation
