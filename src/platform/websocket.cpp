/*
 * Speaks the client side of WebSocket, plain or over TLS, behind blocking calls. A parsed request
 * goes through name lookup, TCP connect, an optional TLS handshake and the upgrade, all under one
 * deadline. After that a single chained read fills an inbox that polling empties. The session has
 * no thread of its own: its event loop turns only inside the caller's write, poll, close and
 * destruction, so one thread must own the connection and keep polling. Waits run in short slices
 * so that a cancellation token is noticed.
 */
#include "platform/websocket.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/header_check.hpp"

namespace mirovane::platform::ws {
namespace {
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes a co_await hand back the error code in a tuple instead of throwing, so each step of the
// connect coroutine can map its own failure.
constexpr auto as_tuple = net::as_tuple(net::use_awaitable);

// How often a wait looks at the cancellation token.
constexpr auto kSlice = std::chrono::milliseconds(10);
// How long dropping a connection may take to let its operations finish.
constexpr auto kSettleLimit = std::chrono::seconds(2);

bool is_host_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// The cast to unsigned char matters: tolower on a negative char, as a non-ASCII byte may be, is
// undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- TLS ------------------------------------------------------------------------------

Result<void> add_roots(SSL_CTX* ctx, std::string_view pem) {
  // Having no extra roots is normal and succeeds; text that is present but yields no certificate
  // is an error further down.
  if (pem.empty()) return {};
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("cannot read root certificates");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to an added certificate, so ours is released whether or
    // not the add succeeded.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  if (added == 0) return fail("no root certificate could be read");
  return {};
}

// Builds a client context that requires a verified peer and at least TLS 1.2. The extra roots are
// added to the built-in ones and do not replace them.
Result<std::shared_ptr<ssl::context>> make_tls_context(std::string_view extra_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  if (auto r = add_roots(ctx->native_handle(), root_certificates_pem()); !r) return fail(r.error());
  if (auto r = add_roots(ctx->native_handle(), extra_pem); !r) return fail(r.error());
  return ctx;
}

// Extra roots get a context of their own on each call, so they never leak into the shared one that
// other connections use.
Result<std::shared_ptr<ssl::context>> tls_context(std::string_view extra_pem) {
  if (!extra_pem.empty()) return make_tls_context(extra_pem);
  // The built-in set is parsed once and shared: an SSL_CTX is safe to use from many
  // connections once it is set up.
  static const auto shared = make_tls_context({});
  // The static keeps the first call's whole result, so an error from building the shared context
  // is also returned to later callers.
  return shared;
}

// ---- Waiting on the private event loop --------------------------------------------

enum class Waited { Done, TimedOut, Cancelled };

// What a step waits for; it lives as long as the step's handler, so a handler that runs
// after the step gave up (settling, or at the end of the session) writes into it harmlessly.
template <class T>
struct Outcome {
  // Set by the handler after the value, on the thread that runs the loop, so it needs no lock.
  bool done = false;
  T value{};
};
template <class T>
std::shared_ptr<Outcome<T>> outcome() {
  return std::make_shared<Outcome<T>>();
}

// ---- Name lookup ----------------------------------------------------------------------

// A lookup cannot be cancelled, and Asio's asynchronous one makes the end of the event
// loop wait for it. It runs on a detached thread instead, with its result in state of its
// own: an abort or the time limit ends the wait at once, and a lookup that ends later
// only fills in state nobody waits for any more.
struct Lookup {
  // Guards the fields below once the lookup thread is running; the waiter reads them only under
  // it.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// Gives back state that is either complete already, for a literal address, or filled in later by a
// detached thread. The error code of the lookup itself is left in that state; only a failure to
// start the thread is returned here.
Result<std::shared_ptr<Lookup>> start_lookup(const std::string& host, std::uint16_t port) {
  auto lookup = std::make_shared<Lookup>();
  beast::error_code literal;
  auto address = net::ip::make_address(host, literal);
  if (!literal) {
    lookup->endpoints.emplace_back(address, port);
    // No lock is needed here, as no other thread has seen this object yet.
    lookup->done = true;
    return lookup;
  }
  try {
    // Captures copies: the thread may still be running after the caller gave up and its strings
    // are gone. The shared pointer keeps the state alive for the same reason.
    std::thread([lookup, host, port] {
      net::io_context io;  // the synchronous lookup runs on the calling thread
      tcp::resolver resolver(io);
      beast::error_code ec;
      auto results = resolver.resolve(host, std::to_string(port), ec);
      std::vector<tcp::endpoint> endpoints;
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      {
        // The results are collected before taking the lock, so a waiter is held up only for the
        // moves. The flag is set last under the same lock, so whoever sees it also sees the error
        // and the endpoints.
        std::scoped_lock l(lookup->m);
        lookup->ec = ec;
        lookup->endpoints = std::move(endpoints);
        lookup->done = true;
      }
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail("failed to look up {}: {}", host, e.what());
  }
  return lookup;
}

// A finished lookup wins over cancellation, and cancellation over the time limit, because they are
// tested in that order.
Waited wait_for_lookup(Lookup& lookup, const std::optional<CancelToken>& cancel, Clock::time_point deadline) {
  std::unique_lock l(lookup.m);
  while (!lookup.done) {
    if (cancel && cancel->cancelled()) return Waited::Cancelled;
    auto now = Clock::now();
    if (now >= deadline) return Waited::TimedOut;
    // The token cannot signal the condition variable, so the wait wakes at least every slice to
    // look at it. With 4 ms left to the deadline it sleeps 4 ms, not the full 10.
    lookup.cv.wait_for(l, std::min<Clock::duration>(kSlice, deadline - now));
  }
  return Waited::Done;
}

}  // namespace

// Hides the stream type: plain and TLS sessions are different template instances, and Connection
// holds either through this interface.
struct Connection::Link {
  virtual ~Link() = default;
  virtual Result<void> write(bool binary, net::const_buffer bytes) = 0;
  virtual Incoming poll() = 0;
  virtual Result<void> close(std::chrono::milliseconds limit) = 0;
};

namespace {

// The connection's own event loop, run only by the thread that uses the connection.
struct Loop {
  net::io_context io{1};
  std::optional<CancelToken> cancel;

  // Runs handlers one at a time until one of them sets `done`, which is a reference for that
  // reason. Without a deadline only `done` or the token ends the wait. Other handlers that become
  // ready, such as the pending read's, run here too.
  Waited run_until(const bool& done, std::optional<Clock::time_point> deadline) {
    while (!done) {
      if (cancel && cancel->cancelled()) return Waited::Cancelled;
      auto slice = std::chrono::duration_cast<Clock::duration>(kSlice);
      if (deadline) {
        auto now = Clock::now();
        if (now >= *deadline) return Waited::TimedOut;
        slice = std::min(slice, *deadline - now);
      }
      // An io_context that ran out of work is stopped and would return at once from then on;
      // restarting lets newly started operations run.
      if (io.stopped()) io.restart();
      io.run_one_for(slice);
    }
    return Waited::Done;
  }

  // After the transport was closed: lets the aborted operations finish.
  void settle(const bool& done) {
    // The token is left out here on purpose of the wait: it may be what caused the drop, and the
    // aborted handlers still have to run. The limit keeps a stuck operation from blocking the
    // caller for good.
    auto deadline = Clock::now() + kSettleLimit;
    while (!done && Clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(kSlice);
    }
  }
};

template <class NextLayer>
class Session final : public Connection::Link {
 public:
  template <class... A>
  explicit Session(std::optional<CancelToken> cancel, A&&... next_layer_args)
      : loop_(std::make_unique<Loop>()), ws_(loop_->io, std::forward<A>(next_layer_args)...) {
    loop_->cancel = std::move(cancel);
  }

  // The read and connect handlers point at this object, so they must finish before its members go.
  // Closing the socket aborts them, and settling runs them until `idle_` turns true.
  ~Session() override {
    stopping_ = true;
    drop_transport();
    loop_->settle(idle_);
  }

  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  // Blocks until the connection is upgraded, failed, timed out or cancelled. The limit covers all
  // steps together: with 5000 ms, a lookup that takes 1200 leaves 3800 for connecting and both
  // handshakes.
  Result<void> open(const Request& req, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto gave_up = [&](Waited waited) -> Result<void> {
      if (waited == Waited::Cancelled) return fail(ErrorKind::Cancelled, "cancelled");
      return fail(ErrorKind::Unreachable, "no connection within {} ms", limit.count());
    };
    auto lookup = start_lookup(req.host(), req.port());
    if (!lookup) return fail(ErrorKind::Unreachable, lookup.error().message);
    if (auto waited = wait_for_lookup(**lookup, loop_->cancel, deadline); waited != Waited::Done) return gave_up(waited);
    std::vector<tcp::endpoint> endpoints;
    {
      std::scoped_lock l((*lookup)->m);
      if ((*lookup)->ec)
        return fail(ErrorKind::Unreachable, "failed to look up {}: {}", req.host(), (*lookup)->ec.message());
      // Taking the endpoints is fine once the wait said Done: the lookup thread writes them only
      // before setting its flag.
      endpoints = std::move((*lookup)->endpoints);
    }

    auto opened = outcome<Result<void>>();
    // Must precede the spawn: from here until the completion handler runs, the destructor has an
    // operation to wait for.
    idle_ = false;
    net::co_spawn(loop_->io, run_open(req, std::move(endpoints)),
                  [this, opened](std::exception_ptr e, Result<void> r) {
                    if (e)
                      opened->value = fail("unexpected failure while connecting");
                    else
                      opened->value = std::move(r);
                    opened->done = true;
                    idle_ = true;
                  });
    auto waited = loop_->run_until(opened->done, deadline);
    if (waited != Waited::Done) {
      // Closing the socket makes the coroutine's current step fail, and settling lets it run to
      // its end before the caller destroys the session. Whatever result it then produces is
      // dropped in favour of the timeout or cancellation.
      drop_transport();
      loop_->settle(opened->done);
      return gave_up(waited);
    }
    // Reading begins only after a successful upgrade; on failure `reading_` stays false.
    if (opened->value) start_read();
    return opened->value;
  }

  // Returns once the message is written, so the caller's bytes need to stay valid only for the
  // call. There is no time limit: a peer that stops reading blocks this until the token is
  // cancelled. Messages that arrive meanwhile go to the inbox for a later poll.
  Result<void> write(bool binary, net::const_buffer bytes) override {
    auto written = outcome<beast::error_code>();
    ws_.binary(binary);
    ws_.async_write(bytes, [written](beast::error_code e, std::size_t) {
      written->value = e;
      written->done = true;
    });
    if (loop_->run_until(written->done, std::nullopt) != Waited::Done) {
      // A cancelled write may have sent part of a frame, after which nothing else could follow on
      // this stream, so the whole connection is dropped. Settling also ends the use of the
      // caller's buffer.
      drop_transport();
      loop_->settle(written->done);
      return fail(ErrorKind::Cancelled, "cancelled");
    }
    if (written->value) return fail(ErrorKind::ConnectionLost, written->value.message());
    return {};
  }

  // Never waits for the network. It runs the handlers that are ready, which may queue several
  // entries, and hands out one per call, oldest first.
  Incoming poll() override {
    if (inbox_.empty() && reading_) {
      if (loop_->io.stopped()) loop_->io.restart();
      loop_->io.poll();
    }
    if (!inbox_.empty()) {
      Incoming m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    // Reached only with an empty inbox, so a last message, Close or Error is delivered before
    // Ended is reported.
    return Incoming{reading_ ? Incoming::Kind::Nothing : Incoming::Kind::Ended, {}, {}};
  }

  // Sends a Close without a code and waits for the handshake to finish. The transport is dropped
  // whatever the outcome, so the session cannot be used for sending afterwards, even when this
  // returns an error. Entries already in the inbox can still be polled.
  Result<void> close(std::chrono::milliseconds limit) override {
    auto closed = outcome<beast::error_code>();
    ws_.async_close(bws::close_reason(bws::close_code::none), [closed](beast::error_code e) {
      closed->value = e;
      closed->done = true;
    });
    auto waited = loop_->run_until(closed->done, Clock::now() + limit);
    drop_transport();
    loop_->settle(closed->done);
    if (waited == Waited::Cancelled) return fail(ErrorKind::Cancelled, "cancelled");
    if (waited == Waited::TimedOut) return fail(ErrorKind::Unreachable, "no closing handshake within {} ms", limit.count());
    if (closed->value) return fail(closed->value.message());
    return {};
  }

 private:
  // The connect steps in order: TCP, TLS where the stream has it, then the upgrade. The arguments
  // are taken by value so that they live in the coroutine's frame across its suspensions.
  net::awaitable<Result<void>> run_open(Request req, std::vector<tcp::endpoint> endpoints) {
    // Tries the endpoints in turn until one accepts; the error is set only if none did.
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, as_tuple);
    if (cec) co_return fail(ErrorKind::Unreachable, cec.message());

    if constexpr (kTls) {
      SSL* s = ws_.next_layer().native_handle();
      beast::error_code aec;
      // Used only to tell a literal address from a name. SNI does not carry addresses, so for a
      // literal the certificate is matched against the address itself and no server name is sent.
      net::ip::make_address(req.host(), aec);
      bool by_address = !aec;
      if (by_address) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), req.host().c_str());
      } else {
        // SNI names the host; certificates are checked against it, without partial wildcards.
        SSL_set_tlsext_host_name(s, req.host().c_str());
        SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(s, req.host().c_str());
      }
      auto [hec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, as_tuple);
      if (hec) {
        // Separates a rejected certificate from other handshake failures, whose verify result is
        // still X509_V_OK.
        long verify = SSL_get_verify_result(s);
        if (verify != X509_V_OK)
          co_return fail("TLS error: certificate verify failed ({})", X509_verify_cert_error_string(verify));
        co_return fail("TLS error: {}", hec.message());
      }
    }

    // Sends each message as a single frame instead of splitting it by the write buffer's size.
    ws_.auto_fragment(false);

    // Called from within the read, so pings and pongs enter the inbox in order with the messages.
    // Beast answers a ping itself; the entry only reports it.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      if (kind == bws::frame_type::close) return;  // the read reports it
      inbox_.push_back(Incoming{kind == bws::frame_type::ping ? Incoming::Kind::Ping : Incoming::Kind::Pong,
                                std::string(payload), {}});
    });
    auto headers = req.headers();
    // The stream keeps the decorator, hence the copied headers. `set` replaces a field of the same
    // name, so of two equal names the later value is sent.
    ws_.set_option(bws::stream_base::decorator([headers](bws::request_type& r) {
      for (const auto& [name, value] : headers) r.set(name, value);
    }));
    // The Host field names the port only when it isn't the scheme's own: wss on 443 gives
    // example.org, on 8443 example.org:8443, and an IPv6 host on 8443 gives [::1]:8443.
    bool default_port = req.port() == (req.secure() ? 443 : 80);
    std::string host = req.ipv6() ? "[" + req.host() + "]" : req.host();
    if (!default_port) host += ":" + std::to_string(req.port());
    bws::response_type res;
    auto [wec] = co_await ws_.async_handshake(res, host, req.target(), as_tuple);
    if (wec) {
      auto status = res.result_int();
      if (status != 0 && status != 101) {
        auto reason = beast::http::obsolete_reason(res.result());
        co_return fail(Error{fmt::format("HTTP error: {} {}", status,
                                         reason == "<unknown-status>" ? std::string("<unknown status code>")
                                                                      : std::string(reason)),
                             ErrorKind::Refused, static_cast<std::uint16_t>(status)});
      }
      co_return fail(ErrorKind::InvalidAnswer, "WebSocket protocol error: {}", wec.message());
    }
    // Bounds the closing handshake that a read answers when the server closes first, so
    // a server that never drops the TCP connection cannot hold its Close back.
    ws_.set_option(bws::stream_base::timeout{std::chrono::seconds(5), bws::stream_base::none(), false});
    co_return Result<void>{};
  }

  // Starts the one read that may be pending at a time. Its handler starts the next, so both flags
  // keep their values across messages and change only when the chain ends.
  void start_read() {
    reading_ = true;
    idle_ = false;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  // Ends in one of two ways: a message restarts the read and returns early, while an error or a
  // session being stopped falls through to the flags at the bottom, after which no more entries
  // come from reading.
  void on_read(beast::error_code ec) {
    if (!ec) {
      inbox_.push_back(Incoming{ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary,
                                beast::buffers_to_string(buffer_.data()), {}});
      // Beast appends to the buffer, so the finished message must be removed or the next one would
      // begin with it.
      buffer_.consume(buffer_.size());
      if (!stopping_) return start_read();
    } else if (ec == bws::error::closed) {
      const auto& reason = ws_.reason();
      Incoming m{Incoming::Kind::Close, std::string(reason.reason.data(), reason.reason.size()), {}};
      // A Close without a code leaves `close_code` unset, so callers can tell it from one that
      // carried a code such as 1000.
      if (reason.code != bws::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
      inbox_.push_back(std::move(m));
    } else if (!stopping_) {
      // Reported only when the failure came from outside; once stopping, the error is the result
      // of our own closing of the socket.
      inbox_.push_back(Incoming{Incoming::Kind::Error, {}, {}});
      inbox_.back().data = ec.message();
    }
    reading_ = false;
    idle_ = true;
  }

  // Closes the socket under everything, so pending operations end at once.
  void drop_transport() {
    // Set before the close, so the aborted read neither restarts nor queues an Error. There is no
    // TLS or WebSocket goodbye here.
    stopping_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::unique_ptr<Loop> loop_;  // first: the stream's operations live in it
  bws::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  // Filled by handlers and emptied by poll on the same thread, so it has no lock. It has no size
  // limit either: entries stay until polled.
  std::deque<Incoming> inbox_;
  bool reading_ = false;
  bool stopping_ = false;
  bool idle_ = true;  // no operation of this session is pending
};

}  // namespace

// ---- Request --------------------------------------------------------------------------

Result<Request> Request::from_url(std::string_view url) {
  Request r;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(ErrorKind::InvalidInput, "relative URL without a base");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "ws") r.secure_ = false;
  else if (scheme == "wss") r.secure_ = true;
  else return fail(ErrorKind::InvalidInput, "URL scheme not supported");
  r.port_ = r.secure_ ? 443 : 80;

  std::string_view rest = url.substr(sep + 3);
  // A query or fragment can follow the host directly, so any of the three ends the authority. With
  // none of them the authority is the whole rest.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail(ErrorKind::InvalidInput, "credentials in the URL are not supported");

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::InvalidInput, "invalid IPv6 address");
    // The host is stored without its brackets, as the lookup and the certificate check need it;
    // the Host field puts them back.
    std::string literal(authority.substr(1, close - 1));
    beast::error_code ec;
    net::ip::make_address_v6(literal, ec);
    if (ec) return fail(ErrorKind::InvalidInput, "invalid IPv6 address");
    r.host_ = literal;
    r.ipv6_ = true;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(ErrorKind::InvalidInput, "invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets is refused: ::1 leaves an
    // empty host, and fe80::1 leaves a port text that isn't a number.
    auto colon = authority.find(':');
    r.host_ = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (r.host_.empty()) return fail(ErrorKind::InvalidInput, "empty host");
    for (unsigned char c : r.host_)
      if (!is_host_char(c)) return fail(ErrorKind::InvalidInput, "invalid domain character");
  }
  // A colon with nothing after it keeps the scheme's default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    // The whole text must be digits: 80a stops early at the letter and is refused, as is a sign.
    // The wider type lets 65536 be seen as too large instead of wrapping to 0.
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535)
      return fail(ErrorKind::InvalidInput, "invalid port number");
    r.port_ = static_cast<std::uint16_t>(value);
  }

  // The fragment is for the client alone and is never sent.
  tail = tail.substr(0, tail.find('#'));
  if (!tail.empty()) {
    // A space or line break here would end the target or the request line early, so such bytes are
    // refused and must arrive percent-encoded.
    for (unsigned char c : tail)
      if (c <= 0x20 || c == 0x7f) return fail(ErrorKind::InvalidInput, "invalid character in the path");
    // A request target has to begin with a slash, so ?x=1 becomes /?x=1. An empty tail leaves the
    // target at its initial value.
    r.target_ = tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  }
  return r;
}

// Checks before storing, because the text later goes into the upgrade request as it is. The error
// names the header but leaves out its value.
Result<void> Request::add_header(std::string_view name, std::string_view value) {
  if (!valid_header_name(name)) return fail(ErrorKind::InvalidInput, "invalid header name");
  if (!valid_header_value(value))
    return fail(ErrorKind::InvalidInput, "the value of the header `{}` holds a control byte", name);
  headers_.emplace_back(std::string(name), std::string(value));
  return {};
}

// ---- Connection -----------------------------------------------------------------------

Result<Connection> Connection::open(const Request& request, ConnectOptions options) {
  // Both branches return a Connection only after the session has opened; on failure the session is
  // destroyed here, which closes its socket.
  if (request.secure()) {
    auto ctx = tls_context(options.extra_roots_pem);
    if (!ctx) return fail("TLS error: {}", ctx.error().message);
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    auto session = std::make_unique<Session<Stream>>(options.cancel, **ctx);
    if (auto r = session->open(request, options.open_limit); !r) return fail(r.error());
    // The context must outlive the stream, which refers to it.
    struct Holder final : Link {
      // Declared before the session, so it is destroyed after it.
      std::shared_ptr<ssl::context> ctx;
      std::unique_ptr<Session<Stream>> s;
      Result<void> write(bool b, net::const_buffer bytes) override { return s->write(b, bytes); }
      Incoming poll() override { return s->poll(); }
      Result<void> close(std::chrono::milliseconds l) override { return s->close(l); }
    };
    auto holder = std::make_unique<Holder>();
    holder->ctx = *ctx;
    holder->s = std::move(session);
    return Connection(std::move(holder));
  }
  auto session = std::make_unique<Session<beast::tcp_stream>>(options.cancel);
  if (auto r = session->open(request, options.open_limit); !r) return fail(r.error());
  return Connection(std::move(session));
}

Connection::Connection(std::unique_ptr<Link> link) : link_(std::move(link)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Defaulted here and not in the header because the unique_ptr needs the complete Link to delete
// it.
Connection::~Connection() = default;

// Like the other calls below, this needs a live link: a Connection that was moved from holds none.
Result<void> Connection::send_binary(std::span<const std::uint8_t> bytes) {
  return link_->write(true, net::buffer(bytes.data(), bytes.size()));
}

Result<void> Connection::send_text(std::string_view text) { return link_->write(false, net::buffer(text.data(), text.size())); }

Incoming Connection::poll() { return link_->poll(); }

Result<void> Connection::close(std::chrono::milliseconds limit) { return link_->close(limit); }

}  // namespace mirovane::platform::ws
