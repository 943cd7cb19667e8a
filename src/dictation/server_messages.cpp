/*
 * Turns one text frame into a named event: a single parse, then the record readers in turn until
 * one accepts it, then that record written out as JSON. Transcription and polish payloads are
 * built anew, so the type the server sent is not passed on in them.
 */
#include "dictation/server_messages.hpp"

namespace mirovane::dictation {
namespace {

// A missing value becomes an explicit null, so the key is present in the payload either way.
json::Json or_null(const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

json::Json transcription_payload(const TranscriptionResult& r) {
  return json::Json{{"language", or_null(r.language)},
                    {"language_probability", or_null(r.language_probability)},
                    {"text", r.text},
                    {"type", "transcription"}};
}

json::Json polish_payload(const PolishResult& r) {
  // Gives this record the shape of the legacy one, so listeners meet a single form.
  return json::Json{{"polished_text", r.text}, {"segment_id", "final"}, {"type", "polish_result"}};
}

json::Json polish_payload(const LegacyPolishResult& r) {
  return json::Json{{"polished_text", r.polished_text}, {"segment_id", r.segment_id}, {"type", "polish_result"}};
}

json::OrderedJson error_payload(const ErrorMessage& r) { return json::to_json(r); }
json::OrderedJson limit_payload(const LimitExceeded& r) { return json::to_json(r); }

std::optional<ServerEvent> event_for_server_text(std::string_view text) {
  // One parse serves every reader: the strict parse keeps the marks of repeated keys.
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  // The order decides when several readers would accept a text: an object with just type and text
  // also fits PolishResult, but leaves here as a transcription.
  if (auto r = json::read_parsed<TranscriptionResult>(*doc))
    return ServerEvent{"transcription-complete", json::dump(transcription_payload(*r))};
  if (auto r = json::read_parsed<ErrorMessage>(*doc)) return ServerEvent{"transcription-error", json::dump(error_payload(*r))};
  if (auto r = json::read_parsed<PolishResult>(*doc)) return ServerEvent{"polish-result", json::dump(polish_payload(*r))};
  if (auto r = json::read_parsed<LegacyPolishResult>(*doc))
    return ServerEvent{"polish-result", json::dump(polish_payload(*r))};
  // Limit records get this far because they carry no code, which ErrorMessage requires.
  if (auto r = json::read_parsed<LimitExceeded>(*doc)) return ServerEvent{"usage-limit-exceeded", json::dump(limit_payload(*r))};
  return std::nullopt;
}

}  // namespace mirovane::dictation
