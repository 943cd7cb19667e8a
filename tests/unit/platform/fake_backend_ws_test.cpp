// The loopback back end's WebSocket side, driven by a plain client, so the streaming tests
// can rely on what it records and sends.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.hpp"

namespace mirovane::test {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A blocking client for one connection. `io` is declared before `ws` because the stream is built
// on it, and `response` is kept so that a refused handshake can still be examined.
struct Client {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;

  // Returns the handshake's error, so a false value means the connection is open. A failed TCP
  // connect throws instead.
  beast::error_code open(const FakeBackend& backend, const std::string& token) {
    tcp::resolver resolver(io);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(backend.port())));
    // Must be set before the handshake, since the decorator runs on the upgrade request while it
    // is being made.
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1", "/ws/transcribe", ec);
    return ec;
  }
  // This form of read throws when the connection closes; tests that expect a close call the
  // overload with an error code.
  std::string read_text() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

TEST(FakeBackendWs, RecordsFramesAndAnswersByScript) {
  FakeBackend backend;
  WsScript script;
  script.greeting = {R"({"type":"ready"})"};
  script.on_frame = [](WsPeer& peer, const WsFrame& f) {
    if (!f.binary && f.bytes == R"({"type":"done"})") {
      peer.send_text(R"({"type":"transcription","text":"hi"})");
      peer.close(1000, "bye");
    }
  };
  backend.on_ws("/ws/transcribe", script);

  Client c;
  ASSERT_FALSE(c.open(backend, "tok"));
  EXPECT_EQ(c.read_text(), R"({"type":"ready"})");
  // The binary or text setting holds for all later writes, so it has to be switched back before
  // the JSON message.
  c.ws.binary(true);
  c.ws.write(net::buffer(std::string(3072, '\x01')));
  c.ws.text(true);
  c.ws.write(net::buffer(std::string(R"({"type":"done"})")));
  EXPECT_EQ(c.read_text(), R"({"type":"transcription","text":"hi"})");
  beast::flat_buffer b;
  beast::error_code ec;
  // Beast answers the peer's close frame within the read and reports it as `closed`; only then is
  // the reason filled in.
  c.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 1000);
  EXPECT_EQ(std::string(c.ws.reason().reason.data(), c.ws.reason().reason.size()), "bye");

  // The client can see the close before the back end has finished its record, so the test waits
  // for `ended` before reading it.
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].ended; }));
  auto conn = backend.ws_connection(0);
  EXPECT_TRUE(conn.upgraded);
  EXPECT_EQ(conn.handshake.header("authorization"), "Bearer tok");
  ASSERT_EQ(conn.frames.size(), 2u);
  EXPECT_TRUE(conn.frames[0].binary);
  EXPECT_EQ(conn.frames[0].bytes.size(), 3072u);
  EXPECT_FALSE(conn.frames[1].binary);
  // Not strictly less, as both frames may fall on the same clock tick.
  EXPECT_LE(conn.frames[0].at, conn.frames[1].at);
}

TEST(FakeBackendWs, ClosesWithoutPayloadOnRequest) {
  FakeBackend backend;
  backend.on_ws("/ws/transcribe", WsScript{});
  Client c;
  ASSERT_FALSE(c.open(backend, "tok"));
  // The client's handshake may return before the back end has noted the upgrade, and the peer is
  // needed next.
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].upgraded; }));
  backend.ws_peer(0)->close_without_payload();
  beast::flat_buffer b;
  beast::error_code ec;
  c.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  // A close frame without payload carries no code, which Beast reports as `none`, unlike the 1000
  // in the test above.
  EXPECT_EQ(c.ws.reason().code, websocket::close_code::none);
}

TEST(FakeBackendWs, RefusesTheUpgradeWithAStatus) {
  FakeBackend backend;
  WsScript script;
  script.refuse = Reply::json(403, {{"detail", "expired"}});
  backend.on_ws("/ws/transcribe", script);
  Client c;
  auto ec = c.open(backend, "tok");
  EXPECT_TRUE(ec);
  EXPECT_EQ(c.response.result_int(), 403u);
  // A refused upgrade is recorded as a connection too, one that ended without being upgraded.
  ASSERT_TRUE(backend.wait_for_ws([](const auto& all) { return all.size() == 1 && all[0].ended; }));
  EXPECT_FALSE(backend.ws_connection(0).upgraded);
}

}  // namespace
}  // namespace mirovane::test
