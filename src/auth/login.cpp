/*
 * Signs the user in with one blocking request and turns the reply into a stored sign-in or an
 * error the page can show. A success must carry a complete, readable token record before anything
 * is stored; other statuses are sorted into a few error kinds that keep the status code.
 */
#include "auth/login.hpp"

#include "auth/server_address.hpp"
#include "auth/token_store.hpp"
#include "platform/http.hpp"

namespace mirovane::auth {
namespace {

// A sign-in that never hears back ends instead of leaving the page waiting for ever.
constexpr std::chrono::seconds kLoginTimeLimit{60};

struct LoginTokens {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;  // must be there, its value is not used
  static constexpr std::string_view record_name = "TokenResponse";
  static inline const auto fields = std::make_tuple(json::required("access_token", &LoginTokens::access_token),
                                                 json::required("refresh_token", &LoginTokens::refresh_token),
                                                 json::required("token_type", &LoginTokens::token_type));
};

}  // namespace

// No log line here: the password and the tokens must not reach any log.
Result<std::string> login(AuthContext& ctx, const LoginArgs& args) {
  // The address is copied out first, so its lock is not held during the request.
  std::string url = web_url(server_address(ctx), "/auth/login");
  json::OrderedJson body = json::OrderedJson::object();
  body["email"] = args.email;
  body["password"] = args.password;
  // Without a proof the key is left out altogether, not sent as null.
  if (args.captcha) body["captcha"] = *args.captcha;
  auto request = platform::http::json_request("POST", url, body);
  request.timeout = kLoginTimeLimit;

  auto reply = platform::http::send(request);
  if (!reply) return fail(ErrorKind::Unreachable, "Could not connect to server: {}", reply.error().message);

  if (reply->success()) {
    // A body cut short and a record that cannot be read give the same text, so no part of the
    // reply reaches the page.
    auto invalid = [] { return fail(ErrorKind::InvalidAnswer, "Invalid server response: {}", platform::http::kDecodeError); };
    if (!reply->body_complete) return invalid();
    auto tokens = json::read_record<LoginTokens>(std::string_view(reply->body));
    if (!tokens) return invalid();
    // Taken only after the reply is in, so a slow server does not block other users of the sign-in
    // state. It stays held until the return, because store_tokens works on the record inside it.
    auto outer = ctx.auth.lock();
    if (!*outer) outer->emplace();
    auto stored = store_tokens(**outer, ctx.events, AccessToken(std::move(tokens->access_token)),
                               RefreshToken(std::move(tokens->refresh_token)), args.email);
    if (!stored) return tl::unexpected(stored.error());
    return std::string("Logged in");
  }
  auto status = static_cast<std::uint16_t>(reply->status);
  // Must come before the general case: a 403 without this header falls through to "Login failed",
  // with kind Refused instead of Rejected.
  if (status == 403 && reply->header("x-email-not-verified") == "1")
    return fail(Error{std::string(kEmailNotVerified), ErrorKind::Rejected, status});
  if (status == 401) return fail(Error{"Invalid email or password", ErrorKind::Rejected, status});
  return fail(Error{fmt::format("Login failed ({}): {}", platform::http::status_text(reply->status), reply->text()),
                    ErrorKind::Refused, status});
}

}  // namespace mirovane::auth
