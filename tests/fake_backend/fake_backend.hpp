// A real back end on 127.0.0.1 (port 0) for tests and for local sign-in: an HTTP server
// and a WebSocket endpoint on one port, served by one thread of its own, stopped in the
// destructor. Each test scripts the routes it needs and reads back what arrived.
//
//   FakeBackend backend;
//   backend.on("POST", "/auth/login", Reply::json(200, {{"access_token", "a"}, ...}));
//   ... client call with backend.address() as the server address ...
//   EXPECT_EQ(backend.requests_to("/auth/login").at(0).body, R"({"email":...})");
//
// A route without a script answers 404. Handlers and WebSocket hooks run on the server's
// thread; everything else may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_record.hpp"

namespace mirovane::test {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  HeaderList headers;  // names as sent
  std::string body;
  Clock::time_point at;

  // First value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Waits this long before answering at all (a stalled server).
  std::chrono::milliseconds delay{0};
  // Sends the head and the first half of the body, then waits this long before the rest.
  std::chrono::milliseconds body_stall{0};
  // Sends the body in chunked transfer coding, without a Content-Length.
  bool chunked = false;
  // Waits (up to a minute) until this is ready before answering (ReplyGate).
  std::shared_future<void> held_until;

  static Reply json(unsigned status, const json::Json& body);
  static Reply text(unsigned status, std::string body);
  Reply& with_header(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Replies held back until the test opens the gate (or for a minute at most), so a test
// acts while a request waits for its answer, however late either thread runs.
class ReplyGate {
 public:
  Reply hold(Reply reply) const {
    reply.held_until = opened_;
    return reply;
  }
  void open() { go_.set_value(); }

 private:
  std::promise<void> go_;
  std::shared_future<void> opened_ = go_.get_future().share();
};

struct WsFrame {
  bool binary = false;
  std::string bytes;
  Clock::time_point at;
};

// Snapshot of one WebSocket connection.
struct WsConnection {
  RecordedRequest handshake;
  bool upgraded = false;        // false when the upgrade was refused
  std::vector<WsFrame> frames;  // every data frame received, in order
  bool ended = false;           // the connection is gone
  std::optional<std::uint16_t> client_close_code;  // the code in the client's Close, if any
  bool client_closed = false;                      // a Close frame came from the client
};

// One open WebSocket connection, usable from any thread (actions after the connection or
// the server is gone are dropped).
class WsPeer {
 public:
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload = {});
  // Close frame with a status code and reason.
  void close(std::uint16_t code, std::string reason = {});
  // Close frame without payload.
  void close_without_payload();

  struct State;
  explicit WsPeer(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

struct WsScript {
  // Refuse the upgrade with this answer instead (for example 401 or 500).
  std::optional<Reply> refuse;
  // Text frames sent right after the upgrade.
  std::vector<std::string> greeting;
  // Called for every received data frame, on the server's thread.
  std::function<void(WsPeer&, const WsFrame&)> on_frame;
};

class FakeBackend {
 public:
  // Port 0 takes a free port; a test build's updater asks a fixed one.
  explicit FakeBackend(std::uint16_t port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:port": the server address as the client stores it.
  std::string address() const;
  std::string url(std::string_view path = "") const;

  // The answer for every request of this method and path (a later call replaces it).
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  void on_ws(std::string path, WsScript script);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  // The waits end as soon as what they wait for happens; the bound only ends a failing one.
  bool wait_for_count(std::string_view path, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  std::size_t ws_connection_count() const;
  WsConnection ws_connection(std::size_t index) const;
  std::optional<WsPeer> ws_peer(std::size_t index) const;
  bool wait_for_ws(std::function<bool(const std::vector<WsConnection>&)> pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The standalone server's account: sign-in, captcha and token renewal that behave like
// the real service, for trying the client locally.
// Its "/api/me", "/api/vocabulary" (GET, PUT) and "/auth/magic-token" want a bearer
// token it issued that has not expired.
struct DemoAccount {
  std::string email = "demo@mirovane.test";
  std::string password = "demo-password";
  std::int64_t access_lifetime_seconds = 3600;
  unsigned captcha_cost = 2000;
  std::string captcha_prefix = "00";
  // The "/api/me" answer; "email" is set from the account.
  json::Json figures = demo_figures();
  std::vector<std::string> vocabulary = {"Mirovane", "WebKitGTK"};

  static json::Json demo_figures();
};
// A hold on an installed demo account, for tests that act as the service does between
// the client's requests.
struct DemoState;
class DemoControl {
 public:
  explicit DemoControl(std::shared_ptr<DemoState> state) : state_(std::move(state)) {}
  // A new pair of valid tokens, as a sign-in answers it.
  json::Json issue_tokens();
  // No access token issued so far is accepted any more: the next account request of a
  // signed-in client meets 401 and renews (each refresh token renews once; a spent one
  // is refused with 401).
  void revoke_access_tokens();

 private:
  std::shared_ptr<DemoState> state_;
};
DemoControl install_demo_account(FakeBackend& backend, DemoAccount account = {});

// An update for the client's update endpoint, "/api/updates/linux/{arch}/{current_version}":
// the manifest offers `version` with the package at "/downloads/Mirovane.AppImage" and
// its signature (signed by the caller, with the key the client's build trusts).
struct UpdateOffer {
  std::string current_version = "0.1.67";
  std::string version = "0.1.68";
  std::optional<std::string> notes;
  std::string package;
  std::string signature;  // base64 of the whole .minisig file, as the manifest carries it
};
void offer_update(FakeBackend& backend, const UpdateOffer& offer);

// A token in the three-part form the client reads ("exp" in the payload, no real signature).
std::string make_jwt(const json::Json& payload);

}  // namespace mirovane::test
