/*
 * Builds the page's sign-in summary: a missing email becomes null, while a missing reason leaves
 * its key out.
 */
#include "auth/auth_state.hpp"

namespace mirovane::auth {

json::Json AuthSummary::to_json() const {
  json::Json j = json::Json::object();
  j["authenticated"] = authenticated;
  j["email"] = email ? json::Json(*email) : json::Json(nullptr);
  if (reason) j["reason"] = *reason;
  return j;
}

}  // namespace mirovane::auth
