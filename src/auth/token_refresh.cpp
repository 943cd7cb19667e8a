#include "auth/token_refresh.hpp"

#include <functional>
#include <future>
#include <mutex>

#include "auth/server_address.hpp"
#include "auth/token_store.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
const log::Logger lg{"mirovane_client_lib::websocket"};

using Outcome = tl::expected<std::string, RenewalFailure>;
using Kind = RenewalFailure::Kind;

tl::unexpected<RenewalFailure> failure(Kind kind, std::string text = {}, std::uint16_t status = 0) {
  return tl::unexpected(RenewalFailure{kind, status, std::move(text)});
}

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  static constexpr std::string_view record_name = "TokenResponse";
  static inline const auto fields = std::make_tuple(json::required("access_token", &TokenPair::access_token),
                                                 json::required("refresh_token", &TokenPair::refresh_token));
};

std::optional<std::string> text_value(const platform::Store& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Stores the new pair unless the session changed while the request was out.
Outcome store_renewal(AuthContext& ctx, const std::string& sent, const TokenPair& pair) {
  auto outer = ctx.auth.lock();
  auto store = open_token_store();
  if (!store) return failure(Kind::Store, fmt::format("Store error: {}", store.error().message));
  if (text_value(*store, "refresh_token") != sent) {
    lg.info("Session changed while renewing; the new tokens are not stored");
    return failure(Kind::SessionChanged, "Session changed during renewal");
  }
  auto old_access = store->get("access_token");
  auto old_refresh = store->get("refresh_token");
  store->set("access_token", pair.access_token);
  store->set("refresh_token", pair.refresh_token);
  if (auto saved = store->save(); !saved) {
    // Keep the store as the file still is.
    if (old_access) store->set("access_token", *old_access);
    else store->remove("access_token");
    if (old_refresh) store->set("refresh_token", *old_refresh);
    return failure(Kind::Store, fmt::format("Store save error: {}", saved.error().message));
  }
  if (*outer) {
    write_slot((*outer)->access_token, pair.access_token);
    write_slot((*outer)->refresh_token, text_value(*store, "refresh_token"));
  }
  return pair.access_token;
}

Outcome renew(AuthContext& ctx, std::string_view server, const std::string& refresh_token) {
  auto request = platform::http::json_request("POST", web_url(server, "/auth/refresh"),
                                              json::Json{{"refresh_token", refresh_token}});
  request.timeout = std::chrono::seconds(5);
  auto reply = platform::http::send(request);
  if (!reply) return failure(Kind::Unreachable, reply.error().message);
  if (!reply->success()) return failure(Kind::Refused, {}, static_cast<std::uint16_t>(reply->status));
  if (!reply->body_complete) return failure(Kind::InvalidAnswer, std::string(platform::http::kDecodeError));
  auto pair = json::read_record<TokenPair>(std::string_view(reply->body));
  if (!pair) return failure(Kind::InvalidAnswer, std::string(platform::http::kDecodeError));
  return store_renewal(ctx, refresh_token, *pair);
}

tl::unexpected<RefreshError> other(std::string text) {
  return tl::unexpected(RefreshError{RefreshError::Other{std::move(text)}});
}

// The streaming renewal's view of a failure.
RefreshError as_refresh_error(const RenewalFailure& f) {
  switch (f.kind) {
    case Kind::Unreachable: return RefreshError{RefreshError::Unreachable{f.text}};
    case Kind::Refused:
      if (f.status == 401 || f.status == 403) return RefreshError{RefreshError::Rejected{f.status}};
      return RefreshError{RefreshError::Other{fmt::format("Token refresh failed: HTTP {}", f.status)}};
    case Kind::InvalidAnswer: return RefreshError{RefreshError::Other{fmt::format("Invalid refresh response: {}", f.text)}};
    case Kind::NoToken: return RefreshError{RefreshError::Other{"No refresh token available"}};
    case Kind::SessionChanged:
    case Kind::Store: break;
  }
  return RefreshError{RefreshError::Other{f.text}};
}

}  // namespace

struct RenewalFlights {
  std::mutex m;
  std::optional<std::string> token;  // the refresh token being renewed
  std::shared_future<Outcome> outcome;
};

std::shared_ptr<RenewalFlights> make_renewal_flights() { return std::make_shared<RenewalFlights>(); }

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits of the last character that make no whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::int64_t> jwt_exp(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = decode_base64url(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto j = json::parse(*payload);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("exp");
  if (it == j->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool expires_within_a_day(std::int64_t exp, std::int64_t now) { return exp <= now + 86400; }

std::string RefreshError::debug() const {
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7f) out += fmt::format("\\u{{{:x}}}", b);
          else out += c;
      }
    }
    return out + "\"";
  };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Rejected>) return fmt::format("Rejected({})", v.status);
        else if constexpr (std::is_same_v<T, Unreachable>) return "Unreachable(" + quoted(v.text) + ")";
        else return "Other(" + quoted(v.text) + ")";
      },
      value);
}

namespace {

// One renewal per refresh token at a time. `current` names the token to send, read afresh
// after waiting on a renewal of another token (which may have replaced it).
Outcome renew_single_flight(AuthContext& ctx, std::string_view server,
                            const std::function<Result<std::optional<std::string>>()>& current) {
  auto& flights = *ctx.renewals;
  for (;;) {
    auto read = current();
    if (!read) return failure(Kind::Store, read.error().message);
    auto token = std::move(*read);
    if (!token) return failure(Kind::NoToken);
    std::unique_lock l(flights.m);
    if (flights.token) {
      // Another caller is renewing: share its outcome when it sent this same token,
      // otherwise wait for it and look again.
      bool same = *flights.token == *token;
      auto pending = flights.outcome;
      l.unlock();
      auto outcome = pending.get();
      if (same) return outcome;
      continue;
    }
    std::promise<Outcome> promise;
    flights.token = *token;
    flights.outcome = promise.get_future().share();
    l.unlock();
    Outcome outcome = failure(Kind::Store, "Renewal failed");
    try {
      outcome = renew(ctx, server, *token);
    } catch (...) {
      // Waiters must never hang on a renewal that threw.
      l.lock();
      flights.token.reset();
      l.unlock();
      promise.set_value(outcome);
      throw;
    }
    l.lock();
    flights.token.reset();
    l.unlock();
    promise.set_value(outcome);
    return outcome;
  }
}

}  // namespace

tl::expected<std::string, RefreshError> refresh_access_token(AuthContext& ctx, std::string_view server) {
  auto store = open_token_store();
  if (!store) return other(fmt::format("Store error: {}", store.error().message));
  // The streaming renewal always sends the refresh token of the file. (The account
  // requests' renewal keeps quiet: its callers log their own lines.)
  if (text_value(*store, "refresh_token")) lg.info("Access token expired or expiring soon, renewing...");
  auto outcome = renew_single_flight(
      ctx, server, [&]() -> Result<std::optional<std::string>> { return text_value(*store, "refresh_token"); });
  if (outcome) {
    lg.info("Access token refreshed successfully");
    return *outcome;
  }
  return tl::unexpected(as_refresh_error(outcome.error()));
}

tl::expected<std::string, RenewalFailure> renew_session_tokens(AuthContext& ctx, std::string_view server) {
  return renew_single_flight(ctx, server, [&]() -> Result<std::optional<std::string>> {
    auto outer = ctx.auth.lock();
    if (!*outer) return std::optional<std::string>{};
    return read_slot((*outer)->refresh_token);
  });
}

}  // namespace mirovane::auth
