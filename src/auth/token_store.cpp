#include "auth/token_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "auth/error.hpp"
#include "auth/jwt.hpp"
#include "auth/token_refresh.hpp"
#include "context/identity.hpp"
#include "platform/log.hpp"

namespace mirovane::auth {
namespace {
const log::Logger tokens_log{"mirovane_client_lib::auth"};

// After a failed save of the emptied store: take the old tokens off the disk by removing
// the file, or failing that by emptying it in place (an empty file reads as no sign-in).
bool scrub_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::remove(file, ec) || (!ec && !std::filesystem::exists(file, ec))) return true;
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

FileTokens file_tokens(const platform::Store& store) {
  FileTokens out;
  if (auto access = stored_text(store, "access_token")) out.access = AccessToken(std::move(*access));
  if (auto refresh = stored_text(store, "refresh_token")) out.refresh = RefreshToken(std::move(*refresh));
  return out;
}

// What another program wrote into "auth.json" since this one last read or wrote it wins:
// its sign-out ends the sign-in here too, and its tokens (renewed, or a new sign-in)
// replace the held ones, so a refresh token it spent is never sent from here, nor taken
// for a refusal of the sign-in. A sign-in there while this program is signed out is left
// to the page. The file is not written: it already says what it should. A file that cannot
// be read says nothing: no program of ours writes one.
void follow_other_programs(const AuthContext& ctx, AuthState& state) {
  if (!state.in_file) return;
  auto store = open_token_store();
  if (!store || store->file_unreadable()) return;
  auto now = file_tokens(*store);
  if (now == *state.in_file) return;
  state.in_file = now;
  if (!read_slot(state.access_token) && !read_slot(state.refresh_token)) return;
  if (!now.access && !now.refresh) {
    write_slot(state.access_token, std::nullopt);
    write_slot(state.refresh_token, std::nullopt);
    write_slot(state.email, std::nullopt);
    *ctx.memory_settled = true;
    tokens_log.info("[auth] Signed out in another program");
    ctx.events.emit("auth-changed", AuthSummary{false, std::nullopt, std::nullopt}.to_json());
    return;
  }
  auto email = stored_text(*store, "email");
  bool same_account = read_slot(state.email) == email;
  write_slot(state.access_token, now.access);
  write_slot(state.refresh_token, now.refresh);
  write_slot(state.email, email);
  tokens_log.info("[auth] Took the tokens another program stored");
  if (!same_account) ctx.events.emit("auth-changed", AuthSummary{true, email, std::nullopt}.to_json());
}

}  // namespace

Result<platform::Store> open_token_store() {
  return platform::open_app_store(context::kIdentifier, kAuthFile, {.owner_only = true});
}

std::optional<std::string> stored_text(const platform::Store& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<void> store_tokens(AuthState& state, platform::EventBus& events, const AccessToken& access_token,
                          const RefreshToken& refresh_token, std::string_view email) {
  write_slot(state.access_token, access_token);
  write_slot(state.refresh_token, refresh_token);
  write_slot(state.email, std::string(email));
  auto store = open_token_store();
  if (!store) return fail(ErrorKind::Storage, "Store error: {}", store.error().message);
  store->set("access_token", access_token.reveal());
  store->set("refresh_token", refresh_token.reveal());
  store->set("email", std::string(email));
  // Unsaved, the store still shows them, and saves them at the next save.
  state.in_file = FileTokens{access_token, refresh_token};
  if (auto saved = store->save(); !saved)
    return fail(ErrorKind::Storage, "Store save error: {}", saved.error().message);
  events.emit("auth-changed", AuthSummary{true, std::string(email), std::nullopt}.to_json());
  return {};
}

Result<bool> restore_auth(AuthContext& ctx) {
  *ctx.memory_settled = true;
  // Read under the lock: a forced logout, a renewal or a sign-in that came between a read
  // and the lock would be undone by what the file held before it.
  auto outer = ctx.auth.lock();
  auto store = open_token_store();
  if (!store) return fail(ErrorKind::Storage, "Store error: {}", store.error().message);
  auto access = stored_text(*store, "access_token");
  auto refresh = stored_text(*store, "refresh_token");
  auto email = stored_text(*store, "email");
  if (!access) return false;

  if (!*outer) outer->emplace();
  auto& state = **outer;
  state.in_file = file_tokens(*store);
  write_slot(state.access_token, AccessToken(std::move(*access)));
  write_slot(state.refresh_token, refresh ? std::optional(RefreshToken(std::move(*refresh))) : std::nullopt);
  write_slot(state.email, email);
  tokens_log.info("[auth] Restored the stored sign-in");
  ctx.events.emit("auth-changed", AuthSummary{true, email, std::nullopt}.to_json());
  // Without a thread of its own, a worker renews: late, but the sign-in still renews.
  auto rotation = [&ctx] { startup_token_rotation(ctx); };
  if (!ctx.runtime.spawn_blocking(rotation)) ctx.runtime.spawn(rotation);
  return true;
}

std::optional<AccessToken> access_token_for_dictation(AuthContext& ctx) {
  {
    auto outer = ctx.auth.lock_or_warn();
    if (*outer) {
      // Another program's sign-out ends this one's before its token goes out.
      follow_other_programs(ctx, **outer);
      if (auto token = *(*outer)->access_token.lock_or_warn()) return token;
    }
  }
  if (*ctx.memory_settled) return std::nullopt;
  auto store = open_token_store();
  if (!store) return std::nullopt;
  auto token = stored_text(*store, "access_token");
  if (!token) return std::nullopt;
  tokens_log.info("[auth] Dictating with the stored sign-in, before the page restored it");
  return AccessToken(std::move(*token));
}

HeldTokens held_tokens(const AuthContext& ctx, std::optional<AuthState>& state) {
  if (state) {
    follow_other_programs(ctx, *state);
    HeldTokens held{read_slot(state->access_token), read_slot(state->refresh_token)};
    if (held.access || held.refresh || *ctx.memory_settled) return held;
  }
  if (*ctx.memory_settled) return {};
  auto store = open_token_store();
  if (!store) return {};
  HeldTokens held;
  if (auto access = stored_text(*store, "access_token")) held.access = AccessToken(std::move(*access));
  if (auto refresh = stored_text(*store, "refresh_token")) held.refresh = RefreshToken(std::move(*refresh));
  return held;
}

bool holds_refresh_token(AuthContext& ctx, const RefreshToken& token) {
  auto outer = ctx.auth.lock();
  return held_tokens(ctx, *outer).refresh == token;
}

AuthSummary get_auth_state(AuthContext& ctx) {
  auto outer = ctx.auth.lock();
  if (!*outer) return {};
  follow_other_programs(ctx, **outer);
  bool signed_in = read_slot((*outer)->access_token).has_value();
  return AuthSummary{signed_in, read_slot((*outer)->email), std::nullopt};
}

Result<void> logout_inner(AuthState* state, platform::EventBus& events, std::optional<std::string> reason) {
  if (state) {
    write_slot(state->access_token, std::nullopt);
    write_slot(state->refresh_token, std::nullopt);
    write_slot(state->email, std::nullopt);
  }
  auto store = open_token_store();
  if (!store) return fail(ErrorKind::Storage, "Store error: {}", store.error().message);
  store->remove("access_token");
  store->remove("refresh_token");
  store->remove("email");
  if (state) state->in_file = FileTokens{};
  if (auto saved = store->save(); !saved) {
    // Another program's save holds the file: the sign-out is written once it is done, over
    // what that save leaves. Removing the file meanwhile would be undone by its rename.
    if (saved.error().is(ErrorKind::Deferred)) {
      events.emit("auth-changed", AuthSummary{false, std::nullopt, std::move(reason)}.to_json());
      return fail(ErrorKind::Deferred, "Signed out; storing the sign-out waits: {}", saved.error().message);
    }
    if (!scrub_file(store->path()))
      return fail(ErrorKind::Storage, "Store save error: {}", saved.error().message);
    tokens_log.warn("Saving {} failed ({}); removed it instead", kAuthFile, saved.error().message);
  }
  events.emit("auth-changed", AuthSummary{false, std::nullopt, std::move(reason)}.to_json());
  return {};
}

Result<void> logout(AuthContext& ctx) {
  *ctx.memory_settled = true;
  auto outer = ctx.auth.lock();
  // A sign-out the file cannot take is not made: the next start would restore the sign-in
  // the user saw end. Memory and the file keep it, and the error says why.
  std::optional<AuthState> before;
  if (*outer) {
    before.emplace();
    write_slot(before->access_token, read_slot((*outer)->access_token));
    write_slot(before->refresh_token, read_slot((*outer)->refresh_token));
    write_slot(before->email, read_slot((*outer)->email));
    before->in_file = (*outer)->in_file;
  }
  auto done = logout_inner(*outer ? &**outer : nullptr, ctx.events, std::nullopt);
  if (done || done.error().is(ErrorKind::Deferred)) return done;
  if (auto store = open_token_store()) {
    for (const char* key : {"access_token", "refresh_token", "email"}) store->revert(key);
  }
  if (before) {
    write_slot((*outer)->access_token, read_slot(before->access_token));
    write_slot((*outer)->refresh_token, read_slot(before->refresh_token));
    write_slot((*outer)->email, read_slot(before->email));
    (*outer)->in_file = before->in_file;
  }
  tokens_log.warn("[auth] Sign-out not stored, still signed in: {}", done.error().message);
  return done;
}

namespace {

// The forced logout, when `still_current` says the refused token is still the sign-in's.
template <class StillCurrent>
bool expire_session(AuthContext& ctx, StillCurrent still_current) {
  {
    auto outer = ctx.auth.lock();
    if (!still_current(held_tokens(ctx, *outer))) return false;
    *ctx.memory_settled = true;
    if (auto r = logout_inner(*outer ? &**outer : nullptr, ctx.events, std::string("session_expired")); !r)
      tokens_log.warn("session_expired: failed to clear stored auth: {}", r.error().message);
    ctx.events.emit("auth-required", json::Json{{"reason", "session_expired"}});
  }
  // The desktop may take its time to answer: never with the sign-in locked, never on
  // the caller's road.
  notify_later(ctx, "Session Expired", "Your session has expired. Please log in again to continue using Mirovane.");
  return true;
}

}  // namespace

bool session_expired(AuthContext& ctx, const RefreshToken& refused) {
  return expire_session(ctx, [&](const HeldTokens& held) { return held.refresh == refused; });
}

bool session_expired(AuthContext& ctx, const AccessToken& refused) {
  return expire_session(ctx, [&](const HeldTokens& held) { return held.access == refused; });
}

void startup_token_rotation(AuthContext& ctx) {
  std::string server = server_address(ctx);
  std::optional<AccessToken> access;
  {
    auto outer = ctx.auth.lock();
    if (*outer) access = read_slot((*outer)->access_token);
  }
  if (!access) return;
  auto exp = jwt_exp(*access);
  if (!exp) return;
  if (!expires_within_a_day(*exp, ctx.now())) return;
  tokens_log.info("[auth] access token expires within 24h \u2014 rotating proactively");
  auto renewed = refresh_access_token(ctx, server, *access).token;
  if (renewed) tokens_log.info("[auth] startup token rotation succeeded");
  else tokens_log.warn("[auth] startup token rotation skipped: {}", describe_renewal_failure(renewed.error()));
}

}  // namespace mirovane::auth
