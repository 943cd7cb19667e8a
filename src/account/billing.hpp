// The signed-in user's account figures (command get_me): read from "/api/me" into
// MeResponse and handed to the interface with every key in field order. The native side
// only carries them; nothing here decides on a plan, usage or quota.
// Blocks on the network: run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/authed_request.hpp"

namespace mirovane::account {

// Only the tier must be present in the answer. The flag falls back to false, and the other members
// stay empty when the server leaves them out.
struct SubscriptionInfo {
  std::string tier;
  std::optional<std::string> status;
  // Dates are carried as the text the server sent; nothing here parses or compares them, so a
  // change of format passes straight through to the interface.
  std::optional<std::string> current_period_end;
  std::optional<std::string> pro_until;
  std::optional<std::string> paddle_customer_id;
  std::optional<std::string> provider;
  std::optional<std::string> provider_customer_id;
  bool has_active_subscription = false;

  static constexpr std::string_view record_name = "SubscriptionInfo";
  // The first five entries of the tuple end with paddle_customer_id; provider,
  // provider_customer_id and has_active_subscription follow. Look at this number again whenever
  // entries are added or reordered.
  static constexpr std::size_t array_min = 5;
  // Each entry ties a JSON key to a member. A member can be renamed freely, but changing a key
  // string changes what is read from the server, and moving an entry changes the key order the
  // interface gets.
  static inline const auto fields = std::make_tuple(
      json::required("tier", &SubscriptionInfo::tier), json::optional("status", &SubscriptionInfo::status),
      json::optional("current_period_end", &SubscriptionInfo::current_period_end),
      json::optional("pro_until", &SubscriptionInfo::pro_until),
      json::optional("paddle_customer_id", &SubscriptionInfo::paddle_customer_id),
      json::optional("provider", &SubscriptionInfo::provider),
      json::optional("provider_customer_id", &SubscriptionInfo::provider_customer_id),
      json::defaulted("has_active_subscription", &SubscriptionInfo::has_active_subscription, false));
};

// Every figure here is required, so an answer lacking one of them makes get_me fail as a whole.
// The zeros only initialise a fresh object and do not stand in for a missing key.
struct UsageInfo {
  std::int64_t total_words = 0;
  double avg_wpm = 0;
  std::int64_t weekly_used = 0;
  std::int64_t weekly_limit = 0;
  std::int64_t total_sessions = 0;
  std::int64_t active_streak = 0;
  double total_minutes = 0;

  static constexpr std::string_view record_name = "UsageInfo";
  static inline const auto fields = std::make_tuple(
      json::required("total_words", &UsageInfo::total_words), json::required("avg_wpm", &UsageInfo::avg_wpm),
      json::required("weekly_used", &UsageInfo::weekly_used), json::required("weekly_limit", &UsageInfo::weekly_limit),
      json::required("total_sessions", &UsageInfo::total_sessions),
      json::required("active_streak", &UsageInfo::active_streak),
      json::required("total_minutes", &UsageInfo::total_minutes));
};

struct BackendInfo {
  std::vector<std::string> available;
  // The JSON key is a C++ keyword, so the member needs a different name; the tuple below maps one
  // to the other.
  std::string default_backend;  // "default"
  std::vector<std::string> supports_polish;

  static constexpr std::string_view record_name = "BackendInfo";
  static inline const auto fields = std::make_tuple(json::required("available", &BackendInfo::available),
                                                    json::required("default", &BackendInfo::default_backend),
                                                    json::required("supports_polish", &BackendInfo::supports_polish));
};

struct ReferralStats {
  std::int64_t total_invited = 0;
  std::int64_t registered = 0;
  std::int64_t paid = 0;
  // A double, unlike the three counts above, so a fraction of a month survives the reading.
  double free_months_earned = 0;

  static constexpr std::string_view record_name = "ReferralStats";
  static inline const auto fields = std::make_tuple(
      json::required("total_invited", &ReferralStats::total_invited),
      json::required("registered", &ReferralStats::registered), json::required("paid", &ReferralStats::paid),
      json::required("free_months_earned", &ReferralStats::free_months_earned));
};

struct ReferralRecentEntry {
  std::string email;
  std::string status;
  std::string created_at;

  static constexpr std::string_view record_name = "ReferralRecentEntry";
  static inline const auto fields = std::make_tuple(json::required("email", &ReferralRecentEntry::email),
                                                    json::required("status", &ReferralRecentEntry::status),
                                                    json::required("created_at", &ReferralRecentEntry::created_at));
};

// The code may be missing, but once a referral object is present its stats and recent list must be
// there too; an empty list is a valid value.
struct ReferralInfo {
  std::optional<std::string> code;
  ReferralStats stats;
  std::vector<ReferralRecentEntry> recent;

  static constexpr std::string_view record_name = "ReferralInfo";
  static inline const auto fields = std::make_tuple(json::optional("code", &ReferralInfo::code),
                                                    json::required("stats", &ReferralInfo::stats),
                                                    json::required("recent", &ReferralInfo::recent));
};

// The nested records are held by value, so their types have to be defined above this one. A
// missing required key inside any of them fails the whole record, not just that part.
struct MeResponse {
  std::string email;
  bool is_admin = false;
  bool newsletter_consent = false;
  bool newsletter_confirmed = false;
  SubscriptionInfo subscription;
  UsageInfo usage;
  BackendInfo backends;
  // Empty when the answer has no referral part, which leaves the rest of the record usable.
  std::optional<ReferralInfo> referral;
  // Unlike the newsletter flags, this one is true when the key is absent. The value is repeated in
  // the tuple below; keep both equal, as one serves a fresh object and the other an answer without
  // the key.
  bool pro_visible = true;

  static constexpr std::string_view record_name = "MeResponse";
  // The first seven entries of the tuple run from email to backends; referral and pro_visible come
  // after them.
  static constexpr std::size_t array_min = 7;
  static inline const auto fields = std::make_tuple(
      json::required("email", &MeResponse::email), json::required("is_admin", &MeResponse::is_admin),
      json::defaulted("newsletter_consent", &MeResponse::newsletter_consent, false),
      json::defaulted("newsletter_confirmed", &MeResponse::newsletter_confirmed, false),
      json::required("subscription", &MeResponse::subscription), json::required("usage", &MeResponse::usage),
      json::required("backends", &MeResponse::backends), json::optional("referral", &MeResponse::referral),
      json::defaulted("pro_visible", &MeResponse::pro_visible, true));
};

// "[billing]"; a renewal refused with 401 signs the user out (the forced logout), any
// other refusal only asks the page to sign in again.
const AccountArea& billing_area();

// A status outside 2xx fails with a text that begins "Failed to get app state"; a 401 that remains
// after the renewal arrives that way, as Rejected.
Result<MeResponse> get_me(auth::AuthContext& ctx, RequestBounds bounds = {});

}  // namespace mirovane::account
