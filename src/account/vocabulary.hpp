// The personal vocabulary: an ordered list of terms kept by the back end. The native
// side only carries it: no trimming, no limits, no duplicate checks (the interface's).
// Commands get_vocabulary and save_vocabulary; both block on the network (blocking pool).
#pragma once

#include <string>
#include <vector>

#include "account/authed_request.hpp"

namespace mirovane::account {

using Terms = std::vector<std::string>;

// The area of these requests: "[vocabulary]", and a refused renewal only asks the page
// to sign in again ("auth-required" with null).
const AccountArea& vocabulary_area();

Result<Terms> get_vocabulary(auth::AuthContext& ctx, RequestBounds bounds = {});
// Sends {"terms": [...]} exactly as given and answers the list the back end returns.
Result<Terms> save_vocabulary(auth::AuthContext& ctx, const Terms& terms, RequestBounds bounds = {});

}  // namespace mirovane::account
