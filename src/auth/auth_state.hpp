// The sign-in held in memory. Lock order: the outer lock (the optional record), then one
// slot at a time; two slots are never held together.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "auth/tokens.hpp"
#include "platform/json_record.hpp"
#include "platform/locked.hpp"

namespace mirovane::auth {

// The tokens of "auth.json" as this program last read or wrote them.
struct FileTokens {
  std::optional<AccessToken> access;
  std::optional<RefreshToken> refresh;
  bool operator==(const FileTokens&) const = default;
};

struct AuthState {
  Locked<std::optional<std::string>> email;
  Locked<std::optional<AccessToken>> access_token;
  Locked<std::optional<RefreshToken>> refresh_token;
  // Guarded by the outer lock alone. When the file no longer holds these, another program
  // wrote it; none until this program has read or written the tokens there.
  std::optional<FileTokens> in_file;
};

// The `auth_state` field of the application state: present from set-up to exit.
using SharedAuth = Locked<std::optional<AuthState>>;

// {"authenticated", "email", and "reason" when a forced logout gives one}, keys sorted.
struct AuthSummary {
  bool authenticated = false;
  std::optional<std::string> email;
  std::optional<std::string> reason;

  json::Json to_json() const;
};

// Reads a slot; a poisoned slot is used anyway.
template <class T>
std::optional<T> read_slot(Locked<std::optional<T>>& slot) {
  return *slot.lock();
}
template <class T>
void write_slot(Locked<std::optional<T>>& slot, std::type_identity_t<std::optional<T>> value) {
  *slot.lock() = std::move(value);
}

}  // namespace mirovane::auth
