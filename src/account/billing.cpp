/*
 * Fetches the signed-in user's account record with one authenticated GET and decodes it into
 * MeResponse, using a single shared area for the log tag and the reaction to a refused renewal.
 */
#include "account/billing.hpp"

namespace mirovane::account {
namespace {
const log::Logger billing_log{"mirovane_client_lib::billing"};
}  // namespace

const AccountArea& billing_area() {
  static const AccountArea area{"[billing]", billing_log, AccountArea::OnRefused::ForcedLogoutOn401};
  return area;
}

Result<MeResponse> get_me(auth::AuthContext& ctx, RequestBounds bounds) {
  auto answer = authenticated_get(billing_area(), ctx, "/api/me", bounds);
  if (!answer) return tl::unexpected(answer.error());
  return read_answer<MeResponse>(*answer, "Failed to get app state");
}

}  // namespace mirovane::account
