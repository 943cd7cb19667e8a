// The sign-in kept on disk ("auth.json", readable and writable by its owner alone) and in
// memory, and the operations that put it in, bring it back and take it out.
//
// Threads: restore_auth, get_auth_state and logout are synchronous commands (main thread);
// store_tokens runs inside the login command and session_expired inside a streaming task
// or an account request, both on the blocking pool. The file work happens under the
// outer lock, never a network request nor a desktop notification.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/tokens.hpp"
#include "platform/kv_store.hpp"
#include "platform/result.hpp"

namespace mirovane::auth {

inline constexpr std::string_view kAuthFile = "auth.json";

// Opens "auth.json" in the application data directory, owner-only.
Result<platform::Store> open_token_store();
// A text entry of "auth.json"; none when it is absent or not a text.
std::optional<std::string> stored_text(const platform::Store& store, std::string_view key);

// The caller holds the outer lock and passes the record. Memory first, then the file;
// "auth-changed" {"authenticated": true, "email": ...} after a successful save.
// Errors (Storage): "Store error: {}", "Store save error: {}" (memory keeps the new tokens).
Result<void> store_tokens(AuthState& state, platform::EventBus& events, const AccessToken& access_token,
                          const RefreshToken& refresh_token, std::string_view email);

// Command "restore_auth": true when "auth.json" holds an access token, which then enters
// memory without asking the server; emits "auth-changed" and starts the start-up renewal.
// The file is read and applied under the outer lock, so it brings back what the last
// write of the sign-in left there.
Result<bool> restore_auth(AuthContext& ctx);

// The access token a dictation uses: the one in memory; before the page has restored the
// sign-in, the one stored in "auth.json"; what another program wrote there since is
// taken in first, so its sign-out ends this one. The stored one is only read: memory, the events
// and the page's view of the sign-in stay as they are until restore_auth runs.
// Runs on the shortcut listener's thread.
std::optional<AccessToken> access_token_for_dictation(AuthContext& ctx);

// The tokens the sign-in holds: those in memory, or, while memory holds neither token
// and the page has not restored the sign-in yet, those in "auth.json" (a store that
// cannot be opened holds none). The caller holds the outer lock and passes its record.
// First, what another program wrote into "auth.json" since this one last read or wrote
// it is taken into memory: its sign-out ("auth-changed" false, without a reason) or its
// tokens ("auth-changed" true only when the e-mail address changed).
struct HeldTokens {
  std::optional<AccessToken> access;
  std::optional<RefreshToken> refresh;
};
HeldTokens held_tokens(const AuthContext& ctx, std::optional<AuthState>& state);

// Whether the sign-in still holds this refresh token (takes the outer lock).
bool holds_refresh_token(AuthContext& ctx, const RefreshToken& token);

// Command "get_auth_state": never fails. What another program wrote into "auth.json"
// is taken in first, as held_tokens does.
AuthSummary get_auth_state(AuthContext& ctx);

// Command "logout": clears memory and the file, then emits "auth-changed" (false, null).
// When the file cannot take the sign-out, nothing is signed out and the error says why
// (Storage); when another program's save holds the file up, memory is signed out and the
// file follows once that save is done (Deferred, the error saying so).
Result<void> logout(AuthContext& ctx);

// Clears memory and the file for `logout` and `session_expired`; the caller holds the
// outer lock. When saving the emptied file fails, the file is removed (or emptied) so
// the tokens the user signed out from are never restored at the next start.
Result<void> logout_inner(AuthState* state, platform::EventBus& events, std::optional<std::string> reason);

// The forced logout when the server refuses `refused`: it runs only while the sign-in
// still holds that token, decided under the outer lock, so callers that shared one refusal
// sign the user out once, and a refusal that arrives after a logout or a new sign-in ends
// nothing. Under the lock it clears the tokens (a store failure is only logged) and emits
// "auth-changed" with the reason and "auth-required"; after the lock it hands the
// "Session Expired" notification to the blocking pool (notify_later), so nobody waits
// for the desktop.
// Answers whether it signed the user out.
bool session_expired(AuthContext& ctx, const RefreshToken& refused);
bool session_expired(AuthContext& ctx, const AccessToken& refused);

// Renews the access token when it expires within 24 hours; the outcome is only logged.
// Started on the blocking pool by restore_auth; `ctx` must outlive it.
void startup_token_rotation(AuthContext& ctx);

}  // namespace mirovane::auth
