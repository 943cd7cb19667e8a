// The sign-in held in memory. Lock order: the outer lock (the optional record), then one
// slot at a time; two slots are never held together.
#pragma once

#include <optional>
#include <string>

#include "platform/json_record.hpp"
#include "platform/locked.hpp"

namespace mirovane::auth {

struct AuthState {
  Locked<std::optional<std::string>> reserved;  // only ever emptied, at logout
  Locked<std::optional<std::string>> email;
  Locked<std::optional<std::string>> access_token;
  Locked<std::optional<std::string>> refresh_token;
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
std::optional<std::string> read_slot(Locked<std::optional<std::string>>& slot);
void write_slot(Locked<std::optional<std::string>>& slot, std::optional<std::string> value);

}  // namespace mirovane::auth
