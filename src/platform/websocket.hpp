// A WebSocket client over TCP ("ws") or TLS ("wss"), used from one thread at a time.
// Every wait is bounded: the opening (name resolution, TCP, TLS and the upgrade) and the
// closing handshake by their own time limits, and every wait ends early when the
// connection's cancellation token is set. Incoming messages are read in the background
// of whatever the connection is doing and handed out by `poll`, which never waits.
//
// "wss" trusts only the public root authorities built into the program (never the
// system store) and checks the server's name or address against its certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace mirovane::platform::ws {

// An opening request: where to connect and which headers to add to the upgrade.
class Request {
 public:
  // ws://host[:port][/path][?query] or wss://...; a host is a name, an IPv4 address or a
  // bracketed IPv6 address. Errors (InvalidInput) name what is wrong with the URL.
  static Result<Request> from_url(std::string_view url);

  // Refuses names that are not HTTP tokens and values holding a control byte other
  // than the horizontal tab, or DEL: such a header would break the request apart.
  // The error (InvalidInput) names the header, never its value.
  Result<void> add_header(std::string_view name, std::string_view value);

  bool secure() const { return secure_; }
  const std::string& host() const { return host_; }  // brackets removed from IPv6
  bool ipv6() const { return ipv6_; }
  std::uint16_t port() const { return port_; }
  const std::string& target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  bool secure_ = false;
  bool ipv6_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string target_ = "/";
  std::vector<std::pair<std::string, std::string>> headers_;
};

struct ConnectOptions {
  std::chrono::milliseconds open_limit{10000};
  // Waits end early, with an error, once this is cancelled.
  std::optional<CancelToken> cancel;
  // Further trusted roots (PEM), on top of the built-in set. Tests use it to trust a
  // certificate of their own.
  std::string extra_roots_pem;
};

struct Incoming {
  enum class Kind {
    Nothing,  // no message is ready now
    Ended,    // the connection is over: nothing will come any more
    Error,    // reading failed (text); the connection is over after it
    Text,
    Binary,
    Ping,
    Pong,
    Close,  // the peer's Close; `close_code` is absent when it had no payload
  };
  Kind kind = Kind::Nothing;
  std::string data;  // Text, Binary, Ping and Pong payloads, the Error text, the Close reason
  std::optional<std::uint16_t> close_code;
};

class Connection {
 public:
  // Opens the connection and completes the upgrade; the handshake answer is discarded.
  // Error kinds: Refused (the upgrade was answered with another HTTP status, in
  // `status`), Unreachable (name lookup, TCP or the time limit), InvalidAnswer (the
  // upgrade's protocol), Cancelled, and Failed (TLS and the rest).
  static Result<Connection> open(const Request& request, ConnectOptions options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Drops the connection without a Close frame.
  ~Connection();

  // One message each, waiting until it is written. No time limit but the cancellation.
  // Error kinds: ConnectionLost, Cancelled.
  Result<void> send_binary(std::span<const std::uint8_t> bytes);
  Result<void> send_text(std::string_view text);

  // The next message that has already arrived, or Nothing; never waits.
  Incoming poll();

  // Sends a Close frame without payload and waits up to `limit` for the closing
  // handshake; the connection is dropped in any case.
  Result<void> close(std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Link;

 private:
  explicit Connection(std::unique_ptr<Link> link);
  std::unique_ptr<Link> link_;
};

// The built-in root certificates, PEM, generated at build time.
std::string_view root_certificates_pem();

}  // namespace mirovane::platform::ws
