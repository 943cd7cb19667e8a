/*
 * Pins how JSON text from the server is matched to a record type, and which event with which
 * payload comes out of it. The first table asks every reader on its own, so it shows where their
 * formats overlap. The second sends text through event_for_server_text, which has to settle such
 * overlaps by the order in which it tries the readers. The last test feeds the payloads back into
 * the readers, as a listener would parse them.
 */
#include "dictation/server_messages.hpp"

#include <gtest/gtest.h>

namespace mirovane::dictation {
namespace {

// Which readers accept a text: T(ranscription), P(olish), E(rror), L(egacy polish), X (limit).
struct ReaderCase {
  const char* name;
  std::string_view text;
  // Letters of the accepting readers in the order accepted_by tries them; empty when all refuse.
  std::string_view accepted;
};

// Tries the readers independently of one another, so one text can collect several letters: a type
// with a text satisfies both T and P.
std::string accepted_by(std::string_view text) {
  std::string out;
  if (json::read_record<TranscriptionResult>(text)) out += 'T';
  if (json::read_record<PolishResult>(text)) out += 'P';
  if (json::read_record<ErrorMessage>(text)) out += 'E';
  if (json::read_record<LegacyPolishResult>(text)) out += 'L';
  if (json::read_record<LimitExceeded>(text)) out += 'X';
  return out;
}

class Readers : public testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, AcceptPerTable) { EXPECT_EQ(accepted_by(GetParam().text), GetParam().accepted) << GetParam().text; }

// Unknown keys are ignored, even when repeated, but a known key given twice or holding the wrong
// type refuses the record. Null passes for the optional fields only. Counts must be written as
// integers within 64 bits, so 2000.0, 2e3 and 9223372036854775808 are refused. An array is read by
// position and must have as many elements as the record has fields: two fit P, three fit E and L,
// four fit T.
INSTANTIATE_TEST_SUITE_P(
    Table, Readers,
    testing::Values(
        ReaderCase{"FullTranscription", R"({"type":"x","text":"hi","language":"en","language_probability":0.9})", "TP"},
        ReaderCase{"TypeAndTextOnly", R"({"type":"polish","text":"hi"})", "TP"},
        ReaderCase{"NumberUnderLanguage", R"({"type":"t","text":"hi","language":5})", "P"},
        ReaderCase{"TextUnderProbability", R"({"type":"t","text":"hi","language_probability":"high"})", "P"},
        ReaderCase{"NullOptionals", R"({"type":"t","text":"hi","language":null,"language_probability":null})", "TP"},
        ReaderCase{"NullText", R"({"type":"t","text":null})", ""},
        ReaderCase{"Legacy", R"({"type":"polish","segment_id":"s1","polished_text":"Hi."})", "L"},
        ReaderCase{"ErrorWithArrayExtra", R"({"type":"error","code":"c","message":"m","extra":[1,{"a":2}]})", "E"},
        ReaderCase{"ErrorWithNumberCode", R"({"type":"error","code":5,"message":"m"})", ""},
        ReaderCase{"Limit", R"({"type":"l","message":"m","words_used":2000,"words_limit":2000})", "X"},
        ReaderCase{"LimitNegative", R"({"type":"l","message":"m","words_used":-1,"words_limit":0})", "X"},
        ReaderCase{"LimitFraction", R"({"type":"l","message":"m","words_used":2000.0,"words_limit":1})", ""},
        ReaderCase{"LimitExponent", R"({"type":"l","message":"m","words_used":2e3,"words_limit":1})", ""},
        ReaderCase{"LimitBeyond64Bits", R"({"type":"l","message":"m","words_used":9223372036854775808,"words_limit":1})", ""},
        ReaderCase{"TextTwice", R"({"type":"t","text":"a","text":"b"})", ""},
        ReaderCase{"UnknownKeyTwice", R"({"type":"t","text":"a","x":1,"x":2})", "TP"},
        ReaderCase{"KeysAreCaseSensitive", R"({"Type":"t","Text":"a"})", ""},
        ReaderCase{"FourElementArray", R"(["t","hi",null,null])", "T"},
        ReaderCase{"TwoElementArray", R"(["t","hi"])", "P"},
        ReaderCase{"ThreeStringArray", R"(["t","a","b"])", "EL"},
        ReaderCase{"FiveElementArray", R"(["t","hi",null,null,null])", ""},
        ReaderCase{"TwoObjects", R"({"type":"t","text":"a"}{"type":"t","text":"b"})", ""},
        ReaderCase{"Whitespace", " \n{\"type\":\"t\",\"text\":\"a\"}\t ", "TP"},
        ReaderCase{"NotJson", "hello", ""},
        ReaderCase{"Scalar", "\"hi\"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A server text with the event it has to become; an empty event name means that no event may come
// out.
struct EventCase {
  const char* name;
  std::string_view text;
  std::string_view event;
  std::string_view payload;
};

class ServerEvents : public testing::TestWithParam<EventCase> {};

TEST_P(ServerEvents, BecomeTheirPayloads) {
  auto e = event_for_server_text(GetParam().text);
  if (GetParam().event.empty()) {
    EXPECT_FALSE(e);
    return;
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, GetParam().event);
  // Compared as text, so the order of the keys and the form of the numbers count as well as the
  // values.
  EXPECT_EQ(e->payload, GetParam().payload);
}

// A text that fits both T and P becomes a transcription. With a number under language the
// transcription reader refuses it, and the same text comes out as a polish result. These two kinds
// get a fixed type, sorted keys and, for a transcription, null for each missing optional; an
// integer probability of 1 is written 1.0. Errors and limits keep the type they came with, are
// written in field order and lose their unknown keys.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerEvents,
    testing::Values(
        EventCase{"Transcription", R"({"type":"whatever","text":"Hi","language":"de","language_probability":0.98})",
                  "transcription-complete",
                  R"({"language":"de","language_probability":0.98,"text":"Hi","type":"transcription"})"},
        EventCase{"ShortFormIsATranscription", R"({"type":"polish","text":"Hi"})", "transcription-complete",
                  R"({"language":null,"language_probability":null,"text":"Hi","type":"transcription"})"},
        EventCase{"IntegerProbabilityAsFloat", R"({"type":"t","text":"a","language_probability":1})",
                  "transcription-complete", R"({"language":null,"language_probability":1.0,"text":"a","type":"transcription"})"},
        EventCase{"BadLanguageGoesToPolish", R"({"type":"t","text":"Hi.","language":1})", "polish-result",
                  R"({"polished_text":"Hi.","segment_id":"final","type":"polish_result"})"},
        EventCase{"Legacy", R"({"type":"x","segment_id":"s7","polished_text":"Hi."})", "polish-result",
                  R"({"polished_text":"Hi.","segment_id":"s7","type":"polish_result"})"},
        EventCase{"ErrorInFieldOrder", R"({"message":"m","code":"c","type":"error","more":[1]})", "transcription-error",
                  R"({"type":"error","code":"c","message":"m"})"},
        EventCase{"LimitInFieldOrder", R"({"words_limit":2000,"words_used":2001,"message":"m","type":"limit"})",
                  "usage-limit-exceeded", R"({"type":"limit","message":"m","words_used":2001,"words_limit":2000})"},
        EventCase{"Nothing", R"({"type":"ready"})", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerEventPayloads, ReadBackAsTheListenersExpect) {
  auto t = event_for_server_text(R"({"type":"t","text":"a","language":"en"})");
  auto back = json::read_record<TranscriptionResult>(t->payload);
  ASSERT_TRUE(back);
  // The fixed type has replaced the "t" that came in.
  EXPECT_EQ(back->type, "transcription");
  EXPECT_EQ(back->language, "en");
  // Neither polish form keeps a "text" key, so both read back only as the legacy record.
  auto p = event_for_server_text(R"({"type":"t","text":"Hi.","language":1})");
  EXPECT_FALSE(json::read_record<PolishResult>(p->payload));
  auto legacy = json::read_record<LegacyPolishResult>(p->payload);
  ASSERT_TRUE(legacy);
  // The short polish form brings no segment id, so the event supplies this one.
  EXPECT_EQ(legacy->segment_id, "final");
  EXPECT_EQ(legacy->polished_text, "Hi.");
}

}  // namespace
}  // namespace mirovane::dictation
