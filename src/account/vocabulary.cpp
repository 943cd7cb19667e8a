/*
 * Fetches and stores the user's list of terms at a single path, by GET and by PUT. Both answers
 * are parsed into the same record, whose list is moved out to the caller. An error from the
 * request or from reading the answer ends the call and is passed on.
 */
#include "account/vocabulary.hpp"

namespace mirovane::account {
namespace {
const log::Logger vocabulary_log{"mirovane_client_lib::vocabulary"};
constexpr std::string_view kPath = "/api/vocabulary";

// The field is required, so an answer without "terms" is an error, not an empty vocabulary.
struct VocabularyResponse {
  Terms terms;
  static constexpr std::string_view record_name = "VocabularyResponse";
  static inline const auto fields = std::make_tuple(json::required("terms", &VocabularyResponse::terms));
};

}  // namespace

const AccountArea& vocabulary_area() {
  static const AccountArea area{"[vocabulary]", vocabulary_log, AccountArea::OnRefused::AuthRequired};
  return area;
}

Result<Terms> get_vocabulary(auth::AuthContext& ctx, RequestBounds bounds) {
  auto answer = authenticated_get(vocabulary_area(), ctx, kPath, bounds);
  if (!answer) return tl::unexpected(answer.error());
  auto record = read_answer<VocabularyResponse>(*answer, "Failed to load vocabulary");
  if (!record) return tl::unexpected(record.error());
  return std::move(record->terms);
}

Result<Terms> save_vocabulary(auth::AuthContext& ctx, const Terms& terms, RequestBounds bounds) {
  // The double braces build an object with one key: a, b, a goes out as {"terms": ["a", "b",
  // "a"]}.
  json::Json body = {{"terms", terms}};
  auto answer = authenticated_put(vocabulary_area(), ctx, kPath, body, bounds);
  if (!answer) return tl::unexpected(answer.error());
  auto record = read_answer<VocabularyResponse>(*answer, "Failed to save vocabulary");
  if (!record) return tl::unexpected(record.error());
  return std::move(record->terms);
}

}  // namespace mirovane::account
