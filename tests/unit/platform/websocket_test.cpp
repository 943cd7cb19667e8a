/*
 * Tests the WebSocket client from URL parsing to the closing handshake, against servers that run
 * inside the test process. A test turns a URL into a Request, opens a Connection from it and polls
 * for messages; FakeBackend follows a script, SilentServer stops answering, and TlsFront puts a
 * certificate before the backend. The replacement getaddrinfo stalls chosen names and shares its
 * state with BlockedLookup through lookup_stub, which has to be reset before each of those cases.
 */
#include "platform/websocket.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.hpp"
#include "fake_backend/tls_front.hpp"
#include "support/environment.hpp"

// A name lookup that hangs, as one does when the name server does not answer: names
// under ".blocked.test" wait until the test lets them go (10 s at most); every other name
// is looked up by the C library. Defined in the test program, it takes the place of the
// C library's function for the whole program.
namespace lookup_stub {
std::mutex m;
// Signals in both directions: the test announces released, the stub announces a new value of
// ended.
std::condition_variable cv;
bool released = false;
int ended = 0;
}  // namespace lookup_stub

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using namespace lookup_stub;
  // A null node is legal, for a lookup by service alone, so it is tested before the string_view is
  // made.
  if (node && std::string_view(node).ends_with(".blocked.test")) {
    std::unique_lock l(m);
    // The wait gives up the mutex while it blocks, so the test can set released. After 10 s it
    // goes on regardless, so a test that fails early does not leave the thread hanging for good.
    cv.wait_for(l, std::chrono::seconds(10), [] { return released; });
    ++ended;
    cv.notify_all();
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT looks past this executable for the next definition; an ordinary call by name would
  // come back here and recurse.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace mirovane::platform::ws {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeBackend;
using test::WsScript;

struct UrlCase {
  const char* name;
  std::string_view url;
  bool ok;
  bool secure = false;
  std::string_view host = {};
  std::uint16_t port = 0;
  std::string_view target = {};
};

class UrlParsing : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParsing, AcceptsOnlyWellFormedSocketUrls) {
  const auto& c = GetParam();
  auto r = Request::from_url(c.url);
  ASSERT_EQ(r.has_value(), c.ok) << c.url;
  if (!c.ok) return;
  EXPECT_EQ(r->secure(), c.secure);
  EXPECT_EQ(r->host(), c.host);
  EXPECT_EQ(r->port(), c.port);
  EXPECT_EQ(r->target(), c.target);
}

// In the Ipv6 row the brackets are stripped from the host and the fragment is dropped:
// "[::1]:9000/x?q=1#frag" gives "::1", 9000 and "/x?q=1". A missing or empty port falls back to 80
// or 443 by scheme, a missing path to "/", and 99999 is refused because ports end at 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlParsing,
    testing::Values(UrlCase{"PlainWithPort", "ws://127.0.0.1:8000/ws/transcribe", true, false, "127.0.0.1", 8000, "/ws/transcribe"},
                    UrlCase{"SecureDefaultPort", "wss://api.example.com/ws/transcribe", true, true, "api.example.com", 443, "/ws/transcribe"},
                    UrlCase{"PlainDefaultPort", "ws://localhost", true, false, "localhost", 80, "/"},
                    UrlCase{"Ipv6", "ws://[::1]:9000/x?q=1#frag", true, false, "::1", 9000, "/x?q=1"},
                    UrlCase{"EmptyPort", "ws://host:/p", true, false, "host", 80, "/p"},
                    UrlCase{"EmptyHost", "wss:///ws/transcribe", false},
                    UrlCase{"NoScheme", "localhost:8000/ws", false},
                    UrlCase{"OtherScheme", "http://localhost/ws", false},
                    UrlCase{"BadPort", "ws://host:99999/ws", false},
                    UrlCase{"PortWithLetters", "ws://host:80a/ws", false},
                    // A stored address that holds a scheme makes a URL that parses but leads nowhere.
                    UrlCase{"SchemeInsideAddress", "wss://https://host/ws", true, true, "https", 443, "//host/ws"},
                    UrlCase{"SpaceInHost", "ws://my host/ws", false},
                    UrlCase{"Credentials", "ws://user:pw@host/ws", false},
                    UrlCase{"BadIpv6", "ws://[::zz]/ws", false},
                    UrlCase{"ControlInPath", "ws://host/a\nb", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestHeaders, RefuseBytesThatWouldSplitTheRequest) {
  auto r = Request::from_url("ws://127.0.0.1:1/ws");
  ASSERT_TRUE(r);
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length: as a plain C string, "a\0b" would stop at the zero byte
  // and the case would test just "a".
  for (std::string_view bad : {"a\r\nX-Injected: 1"sv, "a\nb"sv, "a\0b"sv, "a\x7f"sv, "a\x1b"sv}) {
    auto added = r->add_header("Authorization", bad);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message.find(bad), std::string::npos) << "the value must not be echoed";
  }
  EXPECT_FALSE(r->add_header("Bad Name", "x"));
  // A tab and bytes above 0x7f are allowed in a value. The count of 1 that follows shows that the
  // refused calls stored nothing.
  EXPECT_TRUE(r->add_header("Authorization", "Bearer a\tb \xc3\xa9"));
  EXPECT_EQ(r->headers().size(), 1u);
}

// Polls every 2 ms until something other than Nothing arrives. When the limit runs out it hands
// back the last Nothing, so a silent server shows up as a wrong kind in the caller's check and not
// as a hang.
Incoming poll_until_message(Connection& c, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto m = c.poll();
    if (m.kind != Incoming::Kind::Nothing || Clock::now() > deadline) return m;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(WebSocketClient, ExchangesMessagesAndClosesWithoutPayload) {
  FakeBackend backend;
  WsScript script;
  script.greeting = {R"({"hello":1})"};
  // Only the text frame triggers a reply, so the binary frame sent before it stays unanswered and
  // the client sees a ping followed by a binary message.
  script.on_frame = [](test::WsPeer& peer, const test::WsFrame& f) {
    if (!f.binary) {
      peer.send_ping("p");
      peer.send_binary("\x01\x02");
    }
  };
  backend.on_ws("/ws/transcribe", script);

  auto req = Request::from_url(fmt::format("ws://{}/ws/transcribe", backend.address()));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->add_header("Authorization", "Bearer t"));
  auto conn = Connection::open(*req);
  ASSERT_TRUE(conn) << conn.error().message;

  auto first = poll_until_message(*conn);
  EXPECT_EQ(first.kind, Incoming::Kind::Text);
  EXPECT_EQ(first.data, R"({"hello":1})");
  std::vector<std::uint8_t> bytes{0, 1, 255};
  ASSERT_TRUE(conn->send_binary(bytes));
  ASSERT_TRUE(conn->send_text("done"));
  auto ping = poll_until_message(*conn);
  EXPECT_EQ(ping.kind, Incoming::Kind::Ping);
  auto bin = poll_until_message(*conn);
  EXPECT_EQ(bin.kind, Incoming::Kind::Binary);
  EXPECT_EQ(bin.data, std::string("\x01\x02"));
  EXPECT_EQ(conn->poll().kind, Incoming::Kind::Nothing);

  EXPECT_TRUE(conn->close(2s));
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].ended; }));
  auto seen = backend.ws_connection(0);
  EXPECT_EQ(seen.handshake.header("Authorization"), "Bearer t");
  EXPECT_EQ(seen.handshake.header("Host"), backend.address());
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_TRUE(seen.frames[0].binary);
  // The length is explicit because the first byte is zero; without it the string would be empty.
  EXPECT_EQ(seen.frames[0].bytes, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(seen.frames[1].bytes, "done");
  EXPECT_TRUE(seen.client_closed);
  EXPECT_FALSE(seen.client_close_code);
}

TEST(WebSocketClient, ReportsTheServersCloseThenTheEnd) {
  FakeBackend backend;
  backend.on_ws("/ws/transcribe", WsScript{});
  auto conn = Connection::open(*Request::from_url(fmt::format("ws://{}/ws/transcribe", backend.address())));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].upgraded; }));
  backend.ws_peer(0)->close(1001, "bye");
  auto m = poll_until_message(*conn);
  EXPECT_EQ(m.kind, Incoming::Kind::Close);
  EXPECT_EQ(m.close_code, 1001);
  EXPECT_EQ(m.data, "bye");
  EXPECT_EQ(conn->poll().kind, Incoming::Kind::Ended);
  EXPECT_FALSE(conn->send_text("late"));
}

// An ordinary HTTP reply to the upgrade yields Refused, with the status kept as a number beside
// the message.
TEST(WebSocketClient, RefusedUpgradeCarriesTheStatus) {
  FakeBackend backend;
  WsScript script;
  script.refuse = test::Reply::json(500, {{"detail", "boom"}});
  backend.on_ws("/ws/transcribe", script);
  auto conn = Connection::open(*Request::from_url(fmt::format("ws://{}/ws/transcribe", backend.address())));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::Refused);
  EXPECT_EQ(conn.error().status, 500u);
  EXPECT_EQ(conn.error().message, "HTTP error: 500 Internal Server Error");
}

// A listening socket that completes TCP connections but never answers them.
class SilentServer {
 public:
  // The port is left at zero, so the system picks a free one, and getsockname reads back which.
  // The kernel completes connections into the listen queue without accept being called, which is
  // why a client connects and then waits.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Accepted sockets stay open until here; closing one earlier would end the client's wait by a
  // disconnect and not by its limit.
  ~SilentServer() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Accepts one connection, reads the upgrade request and agrees to it, then reads
  // nothing more, so a closing handshake never completes.
  void upgrade_then_ignore() {
    int c = ::accept(fd_, nullptr, nullptr);
    clients_.push_back(c);
    std::string req;
    char buf[2048];
    // The request may arrive in several reads, so it is gathered up to the blank line that ends
    // the headers; end of stream or an error gives up.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // The client checks this answer: its key (after the 19 characters of the header name) plus the
    // fixed GUID of the WebSocket standard, hashed with SHA-1 and base64-encoded. The 20 hash
    // bytes become 28 characters, and EVP_EncodeBlock adds a terminating zero, so accept can be
    // appended as a C string.
    auto at = req.find("Sec-WebSocket-Key: ") + 19;
    std::string key = req.substr(at, req.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
    char accept[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), sha, sizeof sha);
    std::string res = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    ASSERT_EQ(::write(c, res.data(), res.size()), static_cast<ssize_t>(res.size()));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

TEST(WebSocketClient, EveryWaitIsBounded) {
  SilentServer silent;
  auto req = *Request::from_url(fmt::format("ws://127.0.0.1:{}/ws", silent.port()));

  // An upgrade that is never answered ends at the time limit.
  auto t0 = Clock::now();
  auto never = Connection::open(req, {.open_limit = 300ms});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ErrorKind::Unreachable);
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_LT(Clock::now() - t0, test::load_scaled(3s));

  // ... and ends early when cancelled.
  CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  t0 = Clock::now();
  // The 20 s limit lies far beyond the 3 s base of the bound below, so the cancel after 100 ms is
  // what explains a quick return.
  auto cancelled = Connection::open(req, {.open_limit = 20s, .cancel = cancel});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - t0, test::load_scaled(3s));

  // A Close the server never answers ends at the close limit.
  SilentServer deaf;
  // On a thread of its own, because accept blocks until open connects and open in turn waits for
  // the upgrade reply. It is joined before the assertion: leaving the test with a joinable
  // std::thread would terminate the program.
  std::thread server([&] { deaf.upgrade_then_ignore(); });
  auto conn = Connection::open(*Request::from_url(fmt::format("ws://127.0.0.1:{}/ws", deaf.port())), {.open_limit = 5s});
  server.join();
  ASSERT_TRUE(conn) << conn.error().message;
  t0 = Clock::now();
  EXPECT_FALSE(conn->close(200ms));
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_LT(Clock::now() - t0, test::load_scaled(3s));
}

// Giving up on the opening while the name lookup still runs: the caller gets its answer at
// once, and the lookup's late end touches nothing of the call that gave up.
struct GiveUpCase {
  const char* name;
  bool abort;  // else the time limit
};
class BlockedLookup : public testing::TestWithParam<GiveUpCase> {};

TEST_P(BlockedLookup, GivingUpDoesNotWaitForItAndItsLateEndIsHarmless) {
  {
    // Both cases use the same stub state, so the previous case's released and ended are cleared
    // before a new lookup starts.
    std::scoped_lock l(lookup_stub::m);
    lookup_stub::released = false;
    lookup_stub::ended = 0;
  }
  auto req = *Request::from_url("ws://stalled.blocked.test:9/ws/transcribe");
  CancelToken cancel;
  // With abort the limit is 20 s, so the cancel at 100 ms ends the opening; otherwise the test
  // sets no token and the 200 ms limit does.
  ConnectOptions options{.open_limit = GetParam().abort ? 20s : 200ms};
  std::thread canceller;
  if (GetParam().abort) {
    options.cancel = cancel;
    canceller = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      cancel.cancel();
    });
  }
  auto conn = Connection::open(req, options);
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, GetParam().abort ? ErrorKind::Cancelled : ErrorKind::Unreachable);
  // The lock is held from the check of ended to the setting of released, so the lookup cannot
  // finish in between; wait_for then gives it up, letting the stub wake and count itself.
  std::unique_lock l(lookup_stub::m);
  EXPECT_EQ(lookup_stub::ended, 0) << "the opening waited for the lookup to end";
  lookup_stub::released = true;
  lookup_stub::cv.notify_all();
  ASSERT_TRUE(lookup_stub::cv.wait_for(l, 5s, [] { return lookup_stub::ended == 1; }));
  l.unlock();
  // The lookup's thread hands its result over right after the lookup returns; stay alive
  // for that, so a write into a frame that is gone shows up here.
  std::this_thread::sleep_for(100ms);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockedLookup,
                         testing::Values(GiveUpCase{"Abort", true}, GiveUpCase{"TimeLimit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketClient, NothingListeningFailsToConnect) {
  std::uint16_t port;
  {
    // The destructor closes the socket at the end of this block, which leaves a port number that
    // was valid a moment ago and has no listener.
    SilentServer s;
    port = s.port();
  }
  auto conn = Connection::open(*Request::from_url(fmt::format("ws://127.0.0.1:{}/ws", port)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::Unreachable);
  EXPECT_FALSE(conn.error().message.empty());
}

TEST(BuiltInRoots, HoldThePublicAuthorities) {
  auto pem = root_certificates_pem();
  std::size_t count = 0;
  // Counts opening lines only, since the END lines do not contain the search text.
  for (auto at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos; at = pem.find("BEGIN CERTIFICATE", at + 1))
    ++count;
  EXPECT_GT(count, 100u);
}

class SecureSocket : public testing::Test {
 protected:
  Result<Connection> open(const test::TlsFront& front, std::string_view host, bool trust_it) {
    ConnectOptions options;
    if (trust_it) options.extra_roots_pem = front.identity().certificate_pem;
    return Connection::open(*Request::from_url(fmt::format("wss://{}:{}/ws/transcribe", host, front.port())), options);
  }
  FakeBackend backend_;
  void SetUp() override { backend_.on_ws("/ws/transcribe", WsScript{.greeting = {"hi"}}); }
};

TEST_F(SecureSocket, RefusesASelfSignedServer) {
  test::TlsFront front(backend_.port(), test::make_self_signed({"localhost", "IP:127.0.0.1"}));
  auto conn = open(front, "127.0.0.1", false);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::Failed);
  EXPECT_NE(conn.error().message.find("certificate verify failed"), std::string::npos) << conn.error().message;
  EXPECT_EQ(backend_.ws_connection_count(), 0u);
}

TEST_F(SecureSocket, ChecksTheNameOrAddressOfATrustedCertificate) {
  test::TlsFront front(backend_.port(), test::make_self_signed({"localhost", "IP:127.0.0.1"}));
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto conn = open(front, host, true);
    ASSERT_TRUE(conn) << host << ": " << conn.error().message;
    EXPECT_EQ(poll_until_message(*conn).data, "hi");
  }
  // This certificate is trusted as well but names another host and address, so a failure here
  // comes from the name check and not from the chain.
  test::TlsFront other(backend_.port(), test::make_self_signed({"other.test", "IP:127.0.0.2"}));
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto conn = open(other, host, true);
    ASSERT_FALSE(conn) << host;
    EXPECT_NE(conn.error().message.find("certificate verify failed"), std::string::npos) << conn.error().message;
  }
}

}  // namespace
}  // namespace mirovane::platform::ws
