// The records the back end sends on the streaming connection, one JSON value per text
// frame, and the event payloads they travel on as. Which record a text is depends only on
// which reader accepts it; the "type" value is kept but never looked at.
//
// Readers follow the strict record rules (platform/json_record.hpp): exact keys, unknown
// keys skipped, a known key twice invalid, the array form with one value per field, and
// integer fields that refuse fractions and exponents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace mirovane::dictation {

struct TranscriptionResult {
  std::string type;
  std::string text;
  std::optional<std::string> language;
  std::optional<double> language_probability;
  static constexpr std::string_view record_name = "TranscriptionResult";
  static constexpr auto fields = std::make_tuple(
      json::required("type", &TranscriptionResult::type), json::required("text", &TranscriptionResult::text),
      json::optional("language", &TranscriptionResult::language),
      json::optional("language_probability", &TranscriptionResult::language_probability));
};

struct PolishResult {
  std::string type;
  std::string text;
  static constexpr std::string_view record_name = "PolishResult";
  static constexpr auto fields =
      std::make_tuple(json::required("type", &PolishResult::type), json::required("text", &PolishResult::text));
};

struct ErrorMessage {
  std::string type;
  std::string code;
  std::string message;
  static constexpr std::string_view record_name = "ErrorMessage";
  static constexpr auto fields =
      std::make_tuple(json::required("type", &ErrorMessage::type), json::required("code", &ErrorMessage::code),
                      json::required("message", &ErrorMessage::message));
};

struct LegacyPolishResult {
  std::string type;
  std::string segment_id;
  std::string polished_text;
  static constexpr std::string_view record_name = "LegacyPolishResult";
  static constexpr auto fields = std::make_tuple(json::required("type", &LegacyPolishResult::type),
                                                 json::required("segment_id", &LegacyPolishResult::segment_id),
                                                 json::required("polished_text", &LegacyPolishResult::polished_text));
};

struct LimitExceeded {
  std::string type;
  std::string message;
  std::int64_t words_used = 0;
  std::int64_t words_limit = 0;
  static constexpr std::string_view record_name = "LimitExceeded";
  static constexpr auto fields = std::make_tuple(
      json::required("type", &LimitExceeded::type), json::required("message", &LimitExceeded::message),
      json::required("words_used", &LimitExceeded::words_used), json::required("words_limit", &LimitExceeded::words_limit));
};

// Event payloads. The first two are built at run time (keys sorted) with fixed "type"
// texts; error and limit records go out as written, in field order.
json::Json transcription_payload(const TranscriptionResult& r);
json::Json polish_payload(const PolishResult& r);  // "segment_id" "final"
json::Json polish_payload(const LegacyPolishResult& r);
json::OrderedJson error_payload(const ErrorMessage& r);
json::OrderedJson limit_payload(const LimitExceeded& r);

// One server text as the event it becomes, trying the records in the order
// TranscriptionResult, ErrorMessage, PolishResult, LegacyPolishResult, LimitExceeded;
// none when no record reads it.
struct ServerEvent {
  std::string_view name;
  std::string payload;  // JSON text
};
std::optional<ServerEvent> event_for_server_text(std::string_view text);

}  // namespace mirovane::dictation
