/*
 * Checks how JSON text becomes typed records and how records become text again. Each record lists
 * its fields in a `fields` tuple, and the tests push text through `read_record` against that
 * tuple, then compare the outcome, the error message or the text `write_record` gives back. One
 * record has typed fields with required, optional and defaulted keys, the other a field that holds
 * free-form JSON. The last tests leave records aside and call the parsers and `dump` directly, for
 * the nesting cap and for bytes that are not UTF-8.
 */
#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

namespace mirovane::json {
namespace {

// Read only as an element of `Sample::items`, where both `{"name":"n"}` and the array form `["m"]`
// are accepted.
struct Inner {
  std::string name;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields = std::make_tuple(required("name", &Inner::name));
};

struct Sample {
  std::string text;
  std::int64_t count = 0;
  std::optional<double> ratio;
  // Starts as false while the field table says true, so a read without the key shows that the
  // table's default was applied and not this one.
  bool flag = false;
  std::vector<Inner> items;
  static constexpr std::string_view record_name = "Sample";
  // The order here is a contract: the array form fills fields by position, so
  // `["a",1,null,true,[]]` gives text, count, ratio, flag and items, and keys are written in the
  // same order.
  static constexpr auto fields =
      std::make_tuple(required("text", &Sample::text), required("count", &Sample::count),
                      optional("ratio", &Sample::ratio), defaulted("flag", &Sample::flag, true),
                      defaulted("items", &Sample::items, empty));
};

struct ReadCase {
  std::string_view text;
  bool ok;
};

class StrictRead : public testing::TestWithParam<ReadCase> {};

TEST_P(StrictRead, FollowsTheReadingRules) {
  auto r = read_record<Sample>(GetParam().text);
  // The message is added only for a failed read, as a successful one has no error to ask for.
  EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().text << (r ? "" : " -> " + r.error().message);
}

// Integers are judged by how they are written: 2000.0 and 2e3 are refused though both are whole
// numbers. 9223372036854775808 is one more than a signed 64-bit integer holds. The array form
// needs all five elements, even `items`, which an object may leave out.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictRead,
    testing::Values(ReadCase{R"({"text":"a","count":2})", true},
                    ReadCase{R"( {"count":2,"text":"a","extra":[1,{"x":null}]} )", true},  // unknown keys skipped
                    ReadCase{R"({"text":"a"})", false},                                    // required missing
                    ReadCase{R"({"text":"a","count":2000.0})", false},                     // fraction
                    ReadCase{R"({"text":"a","count":2e3})", false},                        // exponent
                    ReadCase{R"({"text":"a","count":-1})", true},
                    ReadCase{R"({"text":"a","count":9223372036854775808})", false},        // beyond i64
                    ReadCase{R"({"text":null,"count":1})", false},                         // null string
                    ReadCase{R"({"text":"a","text":"b","count":1})", false},               // known key twice
                    ReadCase{R"({"text":"a","count":1,"x":1,"x":2})", true},               // unknown key twice
                    ReadCase{R"({"text":"a","count":1,"flag":null})", false},              // defaulted, not nullable
                    ReadCase{R"({"text":"a","count":1,"ratio":null})", true},
                    ReadCase{R"({"text":"a","count":1,"ratio":"x"})", false},
                    ReadCase{R"({"text":"a","count":1,"items":[{"name":"n"},["m"]]})", true},
                    ReadCase{R"({"text":"a","count":1,"items":[{"name":"n","name":"m"}]})", false},
                    ReadCase{R"(["a",1,null,true,[]])", true},                              // array form
                    ReadCase{R"(["a",1,null,true])", false},                                // too few
                    ReadCase{R"(["a",1,null,true,[],0])", false},                           // too many
                    ReadCase{R"({"text":"a","count":1} {"text":"b","count":2})", false},    // two values
                    ReadCase{R"("text")", false}, ReadCase{"", false}),
    mirovane::test::numbered_by(&ReadCase::text));

TEST(StrictRecord, DefaultsAndOptionalsWhenAbsent) {
  auto r = read_record<Sample>(R"({"text":"t","count":3})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->ratio);
  EXPECT_TRUE(r->items.empty());
}

TEST(StrictRecord, WritesKeysInFieldOrderAndFloatsAsFloats) {
  Sample s{"t", 1, 1.0, false, {Inner{"n"}}};
  // The double keeps its fraction, 1.0, beside the integer's plain 1.
  EXPECT_EQ(write_record(s), R"({"text":"t","count":1,"ratio":1.0,"flag":false,"items":[{"name":"n"}]})");
}

// A record with a field that holds any JSON value.
struct Tagged {
  std::string kind;
  Json data;
  static constexpr std::string_view record_name = "Tagged";
  static constexpr auto fields = std::make_tuple(required("kind", &Tagged::kind), required("data", &Tagged::data));
};

struct JsonFieldCase {
  std::string_view name, text;
  std::string_view error;  // empty: read, and written back as the same text
};

class JsonField : public testing::TestWithParam<JsonFieldCase> {};

TEST_P(JsonField, RefusesARepeatedKeyAtAnyDepthAndWritesBackWhatItReads) {
  auto r = read_record<Tagged>(GetParam().text);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(r) << GetParam().text;
    EXPECT_EQ(r.error().message, GetParam().error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  // An exact comparison, so a case that reads must be given in the compact form the writer
  // produces.
  EXPECT_EQ(write_record(*r), GetParam().text);
}

// The error names the record's field, `data`, however deep the repeat lies; a repeated field of
// the record itself has no such place. In SameKeyInTwoObjects `a` occurs three times, but each
// time in a different object.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonField,
    testing::Values(
        JsonFieldCase{"RepeatedAtDepth2", R"({"kind":"k","data":{"a":1,"a":2}})", "duplicate field `a` at `data`"},
        JsonFieldCase{"RepeatedAtDepth3", R"({"kind":"k","data":{"b":{"a":1,"a":2}}})", "duplicate field `a` at `data`"},
        JsonFieldCase{"RepeatedInAnArray", R"({"kind":"k","data":[1,{"a":1,"a":2}]})", "duplicate field `a` at `data`"},
        JsonFieldCase{"RepeatedObjectKey", R"({"kind":"k","data":{"a":{"x":1},"a":{"y":2}}})",
                      "duplicate field `a` at `data`"},
        JsonFieldCase{"RepeatedField", R"({"kind":"k","data":1,"data":2})", "duplicate field `data`"},
        JsonFieldCase{"SameKeyInTwoObjects", R"({"kind":"k","data":{"a":1,"b":{"a":2,"c":[{"a":3}]}}})", ""},
        JsonFieldCase{"Scalar", R"({"kind":"k","data":"text"})", ""},
        JsonFieldCase{"EmptyObject", R"({"kind":"k","data":{}})", ""}),
    mirovane::test::named_by(&JsonFieldCase::name));

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonText, BothParsersReadUpToTheDepthCapAndRefuseDeeper) {
  for (auto parser : {&parse, &parse_strict}) {
    auto at_cap = parser(nested(kMaxDepth));
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    EXPECT_EQ(dump(*at_cap), nested(kMaxDepth));
    // The object counts as a level too: with the cap at 64, 63 arrays inside it still read, and 64
    // do not.
    EXPECT_TRUE(parser(R"({"a":)" + nested(kMaxDepth - 1) + "}"));
    for (const auto& deep : {nested(kMaxDepth + 1), R"({"a":)" + nested(kMaxDepth) + "}", nested(1'000'000)}) {
      auto r = parser(deep);
      // Prints the length, not the text, as the largest input is two million characters.
      ASSERT_FALSE(r) << deep.size();
      EXPECT_EQ(r.error().message, "nested deeper than 64 levels");
    }
  }
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("ok \xff\xfe end");
  // Neither byte can occur in valid UTF-8. Each becomes its own U+FFFD, the bytes EF BF BD, so two
  // bad bytes give two marks and the text around them stays.
  EXPECT_EQ(dump(j), "\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"");
}

}  // namespace
}  // namespace mirovane::json
