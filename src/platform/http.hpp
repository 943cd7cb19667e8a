// A blocking HTTP(S) client over libcurl. TLS verifies the peer's certificate and host
// name; proxy variables of the environment are never honoured. Every call blocks its
// thread until the answer's body has been read, so callers run it on the runtime's
// blocking pool (Runtime::spawn_blocking), never on a runtime worker or the main thread.
//
// Failure descriptions are fixed texts that command errors quote:
//   kBuilderError       the request cannot be formed (bad URL, a header value with control
//                       bytes); nothing is sent
//   send_error(url)     no answer's head arrived (resolution, connection, TLS, time limit)
//   kDecodeError        the body could not be read to its end, or it is not the record the
//                       caller expects (callers use it for their own decoding too)
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace mirovane::platform::http {

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kDecodeError = "error decoding response body";
std::string send_error(std::string_view url);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Connection, sending and the whole answer together; none waits as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds that still let a slow answer finish: the time to connect (TLS included), and
  // how long the exchange may go on with less than one byte per second flowing (a
  // server that accepts and never answers is given up on after it). Whole seconds.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::seconds> stall_timeout;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;  // as received, in order
  std::string body;
  // False when the connection failed or the time limit ran out while the body was read.
  bool body_complete = true;

  // The first value of a header, its name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
  // The body when it arrived whole, else the empty text.
  std::string text() const { return body_complete ? body : std::string(); }
};

// A JSON request: compact body with "Content-Type: application/json".
Request json_request(std::string method, std::string url, const json::Json& body);
Request json_request(std::string method, std::string url, const json::OrderedJson& body);

// Sends one request and reads the whole answer. An error carries one of the descriptions
// above; any answer, whatever its status, is a value.
Result<Response> send(const Request& request);

// Like send, but hands the body to `on_chunk` piece by piece as it arrives instead of
// keeping it; `head` is the answer without its body. Returning false stops the transfer,
// and the answer then comes back with body_complete false.
using ChunkSink = std::function<bool(const Response& head, std::string_view chunk)>;
Result<Response> send_streaming(const Request& request, const ChunkSink& on_chunk);

// The body as text, decoded by the character set its Content-Type names (UTF-8 when it
// names none or one this system cannot convert); malformed bytes become U+FFFD. A body
// that did not arrive whole counts as empty.
std::string body_text(const Response& response);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace mirovane::platform::http
