#include "auth/auth_state.hpp"

namespace mirovane::auth {

json::Json AuthSummary::to_json() const {
  json::Json j = json::Json::object();
  j["authenticated"] = authenticated;
  j["email"] = email ? json::Json(*email) : json::Json(nullptr);
  if (reason) j["reason"] = *reason;
  return j;
}

std::optional<std::string> read_slot(Locked<std::optional<std::string>>& slot) { return *slot.lock(); }

void write_slot(Locked<std::optional<std::string>>& slot, std::optional<std::string> value) {
  *slot.lock() = std::move(value);
}

}  // namespace mirovane::auth
