#include "fake_backend/fake_backend.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace mirovane::test {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
// Awaited operations hand back their error code in a tuple instead of throwing, so each call site
// has to look at the code itself.
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string path_of(std::string_view target) {
  auto q = target.find('?');
  // Without a '?' the position is npos and substr keeps the whole target; "/a?b=1" gives "/a".
  return std::string(target.substr(0, q));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names compare without regard to case, and when a header is repeated the first one received
  // wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Reply Reply::json(unsigned status, const json::Json& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::dump(body);
  return r;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  // An empty body gets no Content-Type at all.
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  // Appends and does not replace: a name that is already in the list stays there as well.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- WebSocket connection state -----------------------------------------------------

struct WsAction {
  enum Kind { Text, Binary, Ping, Close } kind;
  std::string bytes;
  // Read for Close only. Without a value the close frame carries no status code, and the bytes are
  // not used as a reason.
  std::optional<std::uint16_t> code;
};

struct WsPeer::State {
  net::io_context* io = nullptr;
  // Shared with the server so that it can still be read through a WsPeer that outlives the server,
  // when io no longer points at anything.
  std::shared_ptr<std::atomic<bool>> server_alive;
  std::shared_ptr<std::mutex> server_mutex;  // held while the server stops
  // Touched on the server thread only:
  std::deque<WsAction> outbox;
  // Serves as a wake-up signal, not as a clock: the writer waits on it with no expiry and cancel()
  // ends the wait.
  std::unique_ptr<net::steady_timer> wake;
  // Set when the read loop is over; messages posted after that are dropped.
  bool ended = false;

  // May be called from any thread. The lock spans both the check and the post, so the destructor
  // cannot stop the server between the two; once the server is stopped the message is silently
  // dropped.
  void push(WsAction a) {
    std::scoped_lock l(*server_mutex);
    if (!server_alive->load()) return;
    auto self = this;
    // The shared pointer of the frame keeps State alive while the post is pending.
    net::post(*io, [self, a = std::move(a)]() mutable {
      if (self->ended) return;
      self->outbox.push_back(std::move(a));
      // If the writer is busy sending, this cancels nothing, and no wake-up is lost: the writer
      // looks at the outbox again before it next waits.
      if (self->wake) self->wake->cancel();
    });
  }
};

void WsPeer::send_text(std::string text) { state_->push({WsAction::Text, std::move(text), {}}); }
void WsPeer::send_binary(std::string bytes) { state_->push({WsAction::Binary, std::move(bytes), {}}); }
void WsPeer::send_ping(std::string payload) { state_->push({WsAction::Ping, std::move(payload), {}}); }
void WsPeer::close(std::uint16_t code, std::string reason) { state_->push({WsAction::Close, std::move(reason), code}); }
// The nullopt code is what sets this apart from close(), which sends a status code and a reason.
void WsPeer::close_without_payload() { state_->push({WsAction::Close, {}, std::nullopt}); }

// ---- The server -------------------------------------------------------------------

struct FakeBackend::Impl {
  struct Route {
    Handler handler;
  };
  // One per handshake, refused ones included. Records are not removed, so an index stays valid for
  // the life of the server.
  struct WsRecord {
    WsConnection conn;
    // Null until the handshake has been accepted, and it stays null for a refused one.
    std::shared_ptr<WsPeer::State> peer;
  };

  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::mutex> stop_mutex = std::make_shared<std::mutex>();

  // Guards the routes, the scripts, the recorded requests and the connection records. The server
  // thread notifies cv after it changes a recorded request or connection; registering a route
  // notifies nobody.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::string, WsScript> ws_scripts;
  std::vector<RecordedRequest> recorded;
  std::vector<std::shared_ptr<WsRecord>> ws;

  // The request is recorded before its handler runs, so a test waiting for it may wake before the
  // reply is sent. Requests without a route are recorded too and get a 404.
  Reply answer(const RecordedRequest& rec) {
    Handler h;
    {
      std::scoped_lock l(m);
      recorded.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      // The handler is copied here and called after the lock is released, since it may itself call
      // FakeBackend methods that take the same non-recursive mutex.
      if (it != routes.end()) h = it->second;
    }
    cv.notify_all();
    if (!h) return Reply::json(404, {{"detail", "Not Found"}});
    return h(rec);
  }

  static RecordedRequest record(const bhttp::request<bhttp::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Routes are looked up by this path, so a query string never affects which handler answers;
    // target keeps the full text.
    r.path = path_of(r.target);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    // Taken once the whole request, body included, has been read.
    r.at = Clock::now();
    return r;
  }

  // Suspends the calling coroutine only; blocking the thread instead would stop every other
  // connection.
  awaitable<void> sleep(std::chrono::milliseconds d) {
    net::steady_timer t(io, d);
    co_await t.async_wait(as_tuple);
  }

  // Reports failure through ec and does not throw. The reference parameters must outlive the
  // coroutine, which holds because callers await it directly.
  awaitable<void> write_reply(beast::tcp_stream& stream, const Reply& reply, unsigned version, bool keep_alive,
                              boost::system::error_code& ec) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(reply.status);
    for (const auto& [k, v] : reply.headers) res.insert(k, v);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    // A reply is sent either chunked or, through prepare_payload, with a Content-Length taken from
    // the body.
    if (reply.chunked) res.chunked(true);
    else res.prepare_payload();
    if (reply.body_stall.count() == 0) {
      auto [e, n] = co_await bhttp::async_write(stream, res, as_tuple);
      ec = e;
      co_return;
    }
    // With a stall the header goes out alone, then half the body, a pause and the rest. The client
    // already knows the full length by then, so it sees a transfer that hangs midway. A body of 5
    // bytes is sent as 2, then 3.
    bhttp::response_serializer<bhttp::string_body> sr{res};
    auto [e1, n1] = co_await bhttp::async_write_header(stream, sr, as_tuple);
    if ((ec = e1)) co_return;
    std::size_t half = reply.body.size() / 2;
    auto [e2, n2] = co_await net::async_write(stream, net::buffer(reply.body.data(), half), as_tuple);
    if ((ec = e2)) co_return;
    co_await sleep(reply.body_stall);
    auto [e3, n3] = co_await net::async_write(stream, net::buffer(reply.body.data() + half, reply.body.size() - half),
                                              as_tuple);
    ec = e3;
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // pass needs.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request on a kept-alive connection needs a new
      // one.
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises the limit to 64 MiB; a larger body makes the read fail and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple);
      if (ec) co_return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        // The stream moves to the WebSocket session for good, so this loop cannot go on
        // afterwards.
        co_await ws_session(std::move(stream), std::move(req));
        co_return;
      }
      RecordedRequest rec = record(req);
      Reply reply = answer(rec);
      // The fixed delay comes first, then the wait for held_until. That wait polls every 5 ms and
      // gives up after a minute, when the reply is sent anyway.
      if (reply.delay.count() > 0) co_await sleep(reply.delay);
      // Held back without holding up the other connections (one thread serves them all).
      for (auto held_since = std::chrono::steady_clock::now();
           reply.held_until.valid() && reply.held_until.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() - held_since < std::chrono::minutes(1);)
        co_await sleep(std::chrono::milliseconds(5));
      boost::system::error_code wec;
      co_await write_reply(stream, reply, req.version(), req.keep_alive(), wec);
      if (wec || !req.keep_alive()) {
        beast::error_code ignored;
        // Closes the sending side only, so the client reads the reply to its end and then sees the
        // end of the stream. The socket itself closes when the coroutine is destroyed.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // The one place that sends messages on an accepted connection. Beast allows a single write at a
  // time, and taking actions one by one from the outbox keeps to that while preserving their
  // order.
  awaitable<void> ws_writer(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
                            std::shared_ptr<WsPeer::State> peer) {
    for (;;) {
      while (peer->outbox.empty() && !peer->ended) {
        // The expiry is set to the far end of time, so only cancel() ends the wait. The loop then
        // tests the conditions again.
        peer->wake->expires_at(net::steady_timer::time_point::max());
        co_await peer->wake->async_wait(as_tuple);
      }
      if (peer->ended) co_return;
      // Moved into the coroutine frame because net::buffer does not own the bytes, which must stay
      // put until the write completes.
      WsAction a = std::move(peer->outbox.front());
      peer->outbox.pop_front();
      if (a.kind == WsAction::Close) {
        websocket::close_reason cr;
        // Without a code the close_reason keeps its default, which Beast sends as an empty close
        // frame.
        if (a.code) {
          cr.code = *a.code;
          cr.reason = a.bytes;
        }
        co_await ws->async_close(cr, as_tuple);
        // Close is the last action sent; whatever is queued behind it stays unsent.
        co_return;
      }
      if (a.kind == WsAction::Ping) {
        // ping_data holds at most 125 bytes, the protocol's limit for a control frame, so a longer
        // payload throws.
        auto [pec] = co_await ws->async_ping(websocket::ping_data(a.bytes.data(), a.bytes.size()), as_tuple);
        if (pec) co_return;
        continue;
      }
      // Text or binary is a setting of the stream that persists, so it has to be set before each
      // write.
      ws->binary(a.kind == WsAction::Binary);
      auto [ec, n] = co_await ws->async_write(net::buffer(a.bytes), as_tuple);
      if (ec) co_return;
    }
  }

  // Sees a connection through from handshake to end. The record is added before the handshake is
  // answered, and tests watch it move from handshake to upgraded, to frames received, to ended.
  awaitable<void> ws_session(beast::tcp_stream stream, bhttp::request<bhttp::string_body> req) {
    auto rec = std::make_shared<WsRecord>();
    rec->conn.handshake = record(req);
    std::optional<WsScript> script;
    {
      std::scoped_lock l(m);
      // The script is copied, so a later on_ws for this path affects only connections still to
      // come.
      if (auto it = ws_scripts.find(rec->conn.handshake.path); it != ws_scripts.end()) script = it->second;
      ws.push_back(rec);
    }
    cv.notify_all();
    // Each way out of this coroutine must call this, or a test waiting for ended would run into
    // its timeout.
    auto finish = [&] {
      {
        std::scoped_lock l(m);
        rec->conn.ended = true;
      }
      cv.notify_all();
    };
    // A path without a script is refused with 404, and a script may name its own refusal. Either
    // way the connection is not kept alive.
    if (!script || script->refuse) {
      Reply refusal = script ? *script->refuse : Reply::json(404, {{"detail", "Not Found"}});
      boost::system::error_code ec;
      co_await write_reply(stream, refusal, req.version(), false, ec);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      finish();
      co_return;
    }
    auto wsp = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
    // The WebSocket stream has its own timeouts, so the timer of the TCP stream beneath must be
    // off or the two would interfere.
    beast::get_lowest_layer(*wsp).expires_never();
    // Handshakes get 30 seconds. There is no idle timeout and no automatic ping, so a test may
    // leave a connection silent as long as it likes.
    wsp->set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    auto [aec] = co_await wsp->async_accept(req, as_tuple);
    if (aec) {
      finish();
      co_return;
    }
    auto peer = std::make_shared<WsPeer::State>();
    peer->io = &io;
    peer->server_alive = alive;
    peer->server_mutex = stop_mutex;
    peer->wake = std::make_unique<net::steady_timer>(io);
    // Queued directly, before the writer starts and before the peer is published, so the greeting
    // precedes anything a test or on_frame sends.
    for (auto& g : script->greeting) peer->outbox.push_back({WsAction::Text, g, {}});
    {
      std::scoped_lock l(m);
      // Set together with the peer under one lock: once a test sees upgraded, ws_peer() returns a
      // value.
      rec->conn.upgraded = true;
      rec->peer = peer;
    }
    cv.notify_all();
    net::co_spawn(io, ws_writer(wsp, peer), net::detached);
    WsPeer handle(peer);
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await wsp->async_read(buf, as_tuple);
      if (ec) {
        std::scoped_lock l(m);
        // Only a proper WebSocket close counts as client_closed; a dropped connection merely ends
        // the record. A close frame without a status code leaves client_close_code untouched.
        if (ec == websocket::error::closed) {
          rec->conn.client_closed = true;
          if (wsp->reason().code != websocket::close_code::none) rec->conn.client_close_code = wsp->reason().code;
        }
        break;
      }
      WsFrame f{wsp->got_binary(), beast::buffers_to_string(buf.data()), Clock::now()};
      // async_read appends to the buffer, so without this the next frame would begin with the
      // bytes of this one.
      buf.consume(buf.size());
      {
        std::scoped_lock l(m);
        rec->conn.frames.push_back(f);
      }
      cv.notify_all();
      // Runs on the server thread after the frame is recorded and with m released, so it may call
      // the backend's methods. Blocking here would hold up all connections.
      if (script->on_frame) script->on_frame(handle, f);
    }
    peer->ended = true;
    // Wakes the writer so that it sees ended and returns; its timer would never expire by itself.
    peer->wake->cancel();
    finish();
  }

  awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
      // Any accept error ends the loop, after which no new connection is served.
      if (ec) co_return;
      net::co_spawn(io, session(std::move(socket)), net::detached);
    }
  }
};

// Port 0 lets the system pick a free port, which is read back after the bind. The socket is
// already listening when the constructor returns, so a client may connect at once.
FakeBackend::FakeBackend(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns immediately when there is no work.
  net::co_spawn(impl_->io, impl_->listen(), net::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// Clearing alive under stop_mutex waits out any push in progress and turns later ones away. The
// lock is released before join(), since a handler still running on the server thread may need it
// to push. The join must precede the destruction of Impl, which that thread uses.
FakeBackend::~FakeBackend() {
  {
    std::scoped_lock l(*impl_->stop_mutex);
    impl_->alive->store(false);
  }
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeBackend::port() const { return impl_->port; }
std::string FakeBackend::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeBackend::url(std::string_view path) const { return "http://" + address() + std::string(path); }

void FakeBackend::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::scoped_lock l(impl_->m);
  // Registering the same method and path again replaces the handler, from the next request on.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeBackend::on_ws(std::string path, WsScript script) {
  std::scoped_lock l(impl_->m);
  impl_->ws_scripts[std::move(path)] = std::move(script);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::scoped_lock l(impl_->m);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
  std::scoped_lock l(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeBackend::count(std::string_view path) const { return requests_to(path).size(); }

// Waits until at least n requests to the path are recorded, counting those that came before the
// call. Returns false on timeout. A recorded request may not have been answered yet.
bool FakeBackend::wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

std::size_t FakeBackend::ws_connection_count() const {
  std::scoped_lock l(impl_->m);
  return impl_->ws.size();
}

WsConnection FakeBackend::ws_connection(std::size_t index) const {
  std::scoped_lock l(impl_->m);
  // Returns a copy taken at this moment; an index out of range throws.
  return impl_->ws.at(index)->conn;
}

// Gives nullopt for an unknown index and for a connection that was refused or is not upgraded yet.
// A peer of an ended connection is still returned, but what it sends is dropped.
std::optional<WsPeer> FakeBackend::ws_peer(std::size_t index) const {
  std::scoped_lock l(impl_->m);
  if (index >= impl_->ws.size() || !impl_->ws[index]->peer) return std::nullopt;
  return WsPeer(impl_->ws[index]->peer);
}

// The predicate gets a fresh copy of all connections at the start and after each notification. It
// runs with m held, so calling a FakeBackend method that locks m from inside it would deadlock.
bool FakeBackend::wait_for_ws(std::function<bool(const std::vector<WsConnection>&)> pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->m);
  return impl_->cv.wait_for(l, timeout, [&] {
    std::vector<WsConnection> snap;
    for (const auto& r : impl_->ws) snap.push_back(r->conn);
    return pred(snap);
  });
}

// ---- Demo account ------------------------------------------------------------------

// The demo account's state, shared by its routes and by DemoControl.
struct DemoState {
  // Filled in before the routes are registered and not changed afterwards, so handlers read it
  // without the lock.
  DemoAccount account;
  // Guards the members below, which handlers change on the server thread and DemoControl on the
  // test's thread.
  std::mutex m;
  std::set<std::string> open_challenges;  // nonces handed out and not yet used
  std::set<std::string> refresh_tokens;   // valid refresh tokens
  std::set<std::string> access_tokens;    // issued access tokens (each valid until its "exp")
  std::vector<std::string> vocabulary;
  std::uint64_t magic_count = 0;
};

namespace {

std::string base64url(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes plus a terminating NUL,
  // hence the extra 1. For 4 bytes that is 9; the result is cut to 8 and then loses its two '='
  // signs, leaving 6.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Takes the standard alphabet with padding, so URL-style text has to be converted first. Returns
// nullopt for a bad length or bad characters.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, which have to be cut off: "QQ==" yields
  // 3 bytes, of which 1 is real.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Returns two characters per byte, so random_hex(16) is 32 characters long.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string hex_decode(std::string_view hex) {
  std::string out;
  // A digit left over at the end is ignored. stoi throws when a pair does not start with a hex
  // digit, which proof_valid catches.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns the 32 raw bytes, not hex, so the result can be fed straight into the next round.
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Whether the request carries an access token this account issued and that has not expired.
bool bearer_valid(DemoState& st, const RecordedRequest& req) {
  auto header = req.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!header || header->rfind(prefix, 0) != 0) return false;
  std::string token = header->substr(prefix.size());
  {
    std::scoped_lock l(st.m);
    // Only tokens from issue_tokens get past this, so the code below can rely on the three-part
    // shape that make_jwt produces.
    if (!st.access_tokens.count(token)) return false;
  }
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  std::string payload_b64 = token.substr(first + 1, second - first - 1);
  // Undoes base64url: the two special characters are mapped back and the '=' padding is restored,
  // since base64_decode insists on a multiple of 4.
  for (auto& c : payload_b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (payload_b64.size() % 4) payload_b64 += '=';
  auto payload = base64_decode(payload_b64);
  // A failed decode becomes an error result, so the single check below covers bad base64 and bad
  // JSON alike.
  auto claims = payload ? json::parse(*payload) : Result<json::Json>(tl::unexpected(Error{"bad"}));
  if (!claims || !claims->is_object() || !(*claims)["exp"].is_number_integer()) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A token whose exp equals the current second has already expired.
  return (*claims)["exp"].get<std::int64_t>() > now.count();
}

Reply unauthorized() { return Reply::json(401, {{"detail", "Could not validate credentials"}}); }

// The proof is base64 over JSON holding the challenge and its solution. Cost and prefix are taken
// from the account, not from the proof, so a client cannot make the task easier for itself.
bool proof_valid(DemoState& st, const std::string& proof) {
  auto decoded = base64_decode(proof);
  if (!decoded) return false;
  auto j = json::parse(*decoded);
  if (!j || !j->is_object()) return false;
  // Missing keys, wrong types and bad hex all throw below, and each simply makes the proof
  // invalid.
  try {
    const auto& params = j->at("challenge").at("parameters");
    std::string nonce = params.at("nonce").get<std::string>();
    std::string salt = params.at("salt").get<std::string>();
    auto counter = j->at("solution").at("counter").get<std::uint32_t>();
    std::string key = j->at("solution").at("derivedKey").get<std::string>();
    {
      std::scoped_lock l(st.m);
      // The nonce is used up before the solution is checked, so a wrong answer costs the challenge
      // as well.
      if (!st.open_challenges.erase(nonce)) return false;
    }
    std::string data = hex_decode(salt) + hex_decode(nonce);
    // Appends the counter as four bytes, highest first: 258 becomes 00 00 01 02.
    for (int i = 3; i >= 0; --i) data += static_cast<char>((counter >> (8 * i)) & 0xff);
    std::string digest = sha256(data);
    // Starts at 1 because the first hash is already done: a cost of 3 means three hashes in total.
    for (unsigned i = 1; i < st.account.captcha_cost; ++i) digest = sha256(digest);
    std::string hex = hex_encode(digest);
    // hex is lower case, so both the key sent by the client and the configured prefix must be
    // lower case to match.
    return hex == key && hex.rfind(st.account.captcha_prefix, 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

json::Json issue_tokens(DemoState& st, bool with_type) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The random jti keeps two tokens issued within the same second distinct. A lifetime of zero or
  // less yields a token that has already expired.
  std::string access = make_jwt({{"sub", st.account.email},
                                 {"exp", now.count() + st.account.access_lifetime_seconds},
                                 {"jti", random_hex(8)}});
  std::string refresh = "demo-refresh-" + random_hex(16);
  {
    std::scoped_lock l(st.m);
    st.refresh_tokens.insert(refresh);
    st.access_tokens.insert(access);
  }
  json::Json out = {{"access_token", access}, {"refresh_token", refresh}};
  if (with_type) out["token_type"] = "bearer";
  return out;
}

}  // namespace

// The third part is a fixed text, not a signature. The demo account recognises its tokens by
// remembering those it issued.
std::string make_jwt(const json::Json& payload) {
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(json::dump(payload)) + "." +
         base64url("not-a-signature");
}

json::Json DemoAccount::demo_figures() {
  return {{"is_admin", false},
          {"newsletter_consent", false},
          {"newsletter_confirmed", false},
          {"subscription",
           {{"tier", "pro"},
            {"status", "active"},
            {"current_period_end", "2027-01-16T00:00:00Z"},
            {"pro_until", nullptr},
            {"paddle_customer_id", "ctm_demo"},
            {"provider", "paddle"},
            {"provider_customer_id", "ctm_demo"},
            {"has_active_subscription", true}}},
          {"usage",
           {{"total_words", 48213},
            {"avg_wpm", 131.5},
            {"weekly_used", 1234},
            {"weekly_limit", 5000},
            {"total_sessions", 377},
            {"active_streak", 9},
            {"total_minutes", 366.6}}},
          {"backends", {{"available", {"cloudflare", "deepgram"}}, {"default", "cloudflare"}, {"supports_polish", {"cloudflare"}}}},
          {"referral",
           {{"code", "DEMO42"},
            {"stats", {{"total_invited", 3}, {"registered", 2}, {"paid", 1}, {"free_months_earned", 1.0}}},
            {"recent", json::Json::array({{{"email", "friend@mirovane.test"}, {"status", "registered"}, {"created_at", "2026-12-01T10:00:00Z"}}})}}},
          {"pro_visible", true}};
}

// Registers the package, its signature and the manifest. The manifest's path contains
// current_version, so a client reporting another version gets the default 404. The architecture is
// that of the test build, which the client has to share.
void offer_update(FakeBackend& backend, const UpdateOffer& offer) {
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
  const std::string package_path = "/downloads/Mirovane.AppImage";
  backend.on("GET", package_path, Reply::text(200, offer.package).with_header("Content-Type", "application/octet-stream"));
  backend.on("GET", package_path + ".sig", Reply::text(200, offer.signature));
  json::Json manifest = {{"version", offer.version}, {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{fmt::format("linux-{}-appimage", arch),
                                         {{"url", backend.url(package_path)}, {"signature", offer.signature}}}}}};
  // Without notes the key is left out entirely; it is not sent as null.
  if (offer.notes) manifest["notes"] = *offer.notes;
  backend.on("GET", fmt::format("/api/updates/linux/{}/{}", arch, offer.current_version), Reply::json(200, manifest));
}

// The qualified name is needed because this method hides the free function of the same name.
json::Json DemoControl::issue_tokens() { return mirovane::test::issue_tokens(*state_, true); }

void DemoControl::revoke_access_tokens() {
  std::scoped_lock l(state_->m);
  // Refresh tokens remain valid, so a client answered with 401 can still renew its sign-in.
  state_->access_tokens.clear();
}

DemoControl install_demo_account(FakeBackend& backend, DemoAccount account) {
  // Owned jointly by the route handlers and the returned DemoControl, so it lasts as long as
  // either of them.
  auto st = std::make_shared<DemoState>();
  st->account = std::move(account);
  // A working copy, because PUT replaces the vocabulary while the account itself stays constant.
  st->vocabulary = st->account.vocabulary;

  backend.on("GET", "/api/me", [st](const RecordedRequest& req) {
    if (!bearer_valid(*st, req)) return unauthorized();
    json::Json me = st->account.figures;
    me["email"] = st->account.email;
    return Reply::json(200, me);
  });

  backend.on("GET", "/api/vocabulary", [st](const RecordedRequest& req) {
    if (!bearer_valid(*st, req)) return unauthorized();
    // Must come after bearer_valid, which takes the same mutex itself.
    std::scoped_lock l(st->m);
    return Reply::json(200, {{"terms", st->vocabulary}});
  });

  backend.on("PUT", "/api/vocabulary", [st](const RecordedRequest& req) {
    if (!bearer_valid(*st, req)) return unauthorized();
    auto body = json::parse(req.body);
    // Through operator[] a missing key reads as null, so it fails the type test like any other
    // wrong value.
    if (!body || !body->is_object() || !(*body)["terms"].is_array())
      return Reply::json(422, {{"detail", "terms must be a list of texts"}});
    std::vector<std::string> terms;
    for (const auto& t : (*body)["terms"]) {
      if (!t.is_string()) return Reply::json(422, {{"detail", "terms must be a list of texts"}});
      terms.push_back(t.get<std::string>());
    }
    // Reached only when every term has passed, so a rejected request leaves the old list in place.
    std::scoped_lock l(st->m);
    st->vocabulary = std::move(terms);
    return Reply::json(200, {{"terms", st->vocabulary}});
  });

  backend.on("POST", "/auth/magic-token", [st](const RecordedRequest& req) {
    if (!bearer_valid(*st, req)) return unauthorized();
    std::scoped_lock l(st->m);
    return Reply::json(200, {{"token", "magic-" + std::to_string(++st->magic_count) + "-" + random_hex(8)}});
  });

  backend.on("GET", "/api/captcha/challenge", [st](const RecordedRequest&) {
    std::string nonce = random_hex(16);
    {
      std::scoped_lock l(st->m);
      // Stored before the reply goes out, so the proof that comes back can be matched. A nonce
      // stays open until a login uses it.
      st->open_challenges.insert(nonce);
    }
    return Reply::json(200, {{"enabled", true},
                             {"parameters",
                              {{"algorithm", "sha256"},
                               {"cost", st->account.captcha_cost},
                               {"keyLength", 32},
                               {"keyPrefix", st->account.captcha_prefix},
                               {"nonce", nonce},
                               {"salt", random_hex(16)}}},
                             {"signature", random_hex(32)}});
  });

  // Checks run in a fixed order: 422 for the body, 400 for the captcha, 401 for the credentials.
  // The captcha is spent even if the password is wrong, so each attempt needs a new challenge.
  backend.on("POST", "/auth/login", [st](const RecordedRequest& req) {
    auto body = json::parse(req.body);
    if (!body || !body->is_object() || !(*body)["email"].is_string() || !(*body)["password"].is_string())
      return Reply::json(422, {{"detail", "email and password are required"}});
    auto captcha = body->find("captcha");
    if (captcha == body->end() || !captcha->is_string() || !proof_valid(*st, captcha->get<std::string>()))
      return Reply::json(400, {{"detail", "captcha required"}});
    if ((*body)["email"] != st->account.email || (*body)["password"] != st->account.password)
      return Reply::json(401, {{"detail", "Invalid credentials"}});
    return Reply::json(200, issue_tokens(*st, true));
  });

  backend.on("POST", "/auth/refresh", [st](const RecordedRequest& req) {
    auto body = json::parse(req.body);
    if (!body || !body->is_object() || !(*body)["refresh_token"].is_string())
      return Reply::json(422, {{"detail", "refresh_token is required"}});
    {
      std::scoped_lock l(st->m);
      // Each refresh token is good for one renewal.
      if (!st->refresh_tokens.erase((*body)["refresh_token"].get<std::string>()))
        return Reply::json(401, {{"detail", "Invalid refresh token"}});
    }
    // Called after the block above has released the lock, because issue_tokens takes it again.
    return Reply::json(200, issue_tokens(*st, true));
  });

  backend.on("GET", "/health", Reply::json(200, {{"status", "ok"}}));
  return DemoControl(st);
}

}  // namespace mirovane::test
