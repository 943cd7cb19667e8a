// Errors are values: every fallible call answers Result<T>. An Error carries a kind, which
// is what callers decide on, and a message, which is what people read: only the command
// boundary turns an Error into the text the page sees, and no caller sorts failures by
// searching that text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace mirovane {

enum class ErrorKind {
  Failed,          // nothing to decide on: the message says what happened
  Cancelled,       // a cancellation ended the wait
  Unreachable,     // the peer could not be reached, or did not answer in time
  ConnectionLost,  // an open connection ended before its work was done
  Refused,         // the peer answered with a status outside 200 to 299: `status` holds it
  Rejected,        // the peer refused our credentials (401 or 403): `status` holds it
  InvalidAnswer,   // the peer answered, but not in the form its protocol promises
  InvalidInput,    // what we were given to work on is malformed
  NotSignedIn,     // there is no sign-in (or no refresh token) to act with
  SessionChanged,  // a logout or a new sign-in happened meanwhile: the result was dropped
  AccessDenied,    // the system refused us a device or a file
  NoDevice,        // the device asked for is not there
  Storage,         // a file of ours could not be read or written
  Deferred,        // another program's save holds ours up: the change is kept and saved later
};

std::string_view to_string(ErrorKind kind);

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failed;
  std::uint16_t status = 0;  // Refused and Rejected: the HTTP status

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

template <class... A>
tl::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(f, std::forward<A>(args)...)});
}

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error{std::move(message), kind});
}

template <class... A>
tl::unexpected<Error> fail(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
  return tl::unexpected<Error>(Error{fmt::format(f, std::forward<A>(args)...), kind});
}

inline std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Failed: return "Failed";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::Unreachable: return "Unreachable";
    case ErrorKind::ConnectionLost: return "ConnectionLost";
    case ErrorKind::Refused: return "Refused";
    case ErrorKind::Rejected: return "Rejected";
    case ErrorKind::InvalidAnswer: return "InvalidAnswer";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::NotSignedIn: return "NotSignedIn";
    case ErrorKind::SessionChanged: return "SessionChanged";
    case ErrorKind::AccessDenied: return "AccessDenied";
    case ErrorKind::NoDevice: return "NoDevice";
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Deferred: return "Deferred";
  }
  return "Failed";
}

}  // namespace mirovane
