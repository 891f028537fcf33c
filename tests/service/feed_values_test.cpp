// Feed value readers on hand-worked tables: collections in both shapes, best-time flags,
// display texts, time texts (including the non-finite texts a float parser would take) and stamps.
#include "service/feed_values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "service/service_fixtures.h"

namespace kvt::service {
namespace {

using testing::dump;
using testing::J;

// items returns pointers into the value it is given, so v must outlive the loop. Copying the
// elements into an array lets one text comparison check both content and order.
std::string items_text(const char* text) {
  json::Value v = J(text);
  json::Array out;
  for (const json::Value* e : items(&v)) out.push_back(*e);
  return dump(json::Value(std::move(out)));
}

TEST(FeedValues, ItemsReadsArraysAndIndexKeyedObjects) {
  // A key counts when it is digits with at most one leading plus and fits 64 unsigned bits; others
  // are dropped with their values. "+1" and "1" are both 1, so they follow "0" in the order they
  // were written. 18446744073709551615 is the largest such number, and one more is dropped instead
  // of wrapping to 0.
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"array in order", R"([3,1,2])", "[3,1,2]"},
      {"object by number, non-numbers dropped", R"({"1":"a","0":"b","x":"c"})", R"(["b","a"])"},
      {"negative key excluded", R"({"-1":"a"})", "[]"},
      {"numeric order, not text order", R"({"10":"b","9":"a"})", R"(["a","b"])"},
      {"one leading plus allowed, ties kept", R"({"+1":"p","1":"q","0":"z"})", R"(["z","p","q"])"},
      {"lone plus, empty, double plus, space", R"({"+":1,"":2,"++1":3," 1":4,"1 ":5})", "[]"},
      {"fits 64 bits", R"({"18446744073709551615":"max","18446744073709551616":"over"})", R"(["max"])"},
      {"string", R"("abc")", "[]"},
      {"number", "7", "[]"},
      {"null", "null", "[]"},
  };
  for (const Row& r : rows) EXPECT_EQ(items_text(r.in), r.out) << r.name;
  EXPECT_TRUE(items(nullptr).empty());
}

TEST(FeedValues, FlaggedTakesOnlyBooleanTrue) {
  // The result has the same three keys whatever comes in, even for an array or a null pointer, so
  // a reader needn't check for them. The text "true" and the number 1 both give false, and an
  // empty Value turns into null.
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"both flags", R"({"Value":"1:20.1","PersonalFastest":true,"OverallFastest":true})",
       R"({"value":"1:20.1","pb":true,"ob":true})"},
      {"string true is not true", R"({"Value":"300","PersonalFastest":"true","OverallFastest":1})",
       R"({"value":"300","pb":false,"ob":false})"},
      {"number value as text", R"({"Value":312})", R"({"value":"312","pb":false,"ob":false})"},
      {"empty value", R"({"Value":""})", R"({"value":null,"pb":false,"ob":false})"},
      {"not an object", R"([1])", R"({"value":null,"pb":false,"ob":false})"},
  };
  for (const Row& r : rows) {
    json::Value v = J(r.in);
    EXPECT_EQ(dump(flagged(&v)), r.out) << r.name;
  }
  EXPECT_EQ(dump(flagged(nullptr)), R"({"value":null,"pb":false,"ob":false})");
}

TEST(FeedValues, TextOfNumbersAndStrings) {
  // An empty out means no text. Numbers keep their written form, so 2.0 doesn't shrink to 2. Only
  // the empty string is dropped, while a single blank stays. The number NaN gives none, but the
  // string "nan" is ordinary text and passes.
  struct Row {
    const char* in;
    std::optional<std::string> out;
  } rows[] = {
      {"7", "7"},         {"7.25", "7.25"},   {"-3", "-3"},     {"0.1", "0.1"},     {"1e+16", "1e+16"},
      {"2.0", "2.0"},     {R"("")", {}},      {R"("x")", "x"},  {"null", {}},       {"true", {}},
      {"[1]", {}},        {R"({"a":1})", {}}, {R"(" ")", " "},
      {"1e400", {}},      {"-1e400", {}},     {"NaN", {}},      {R"("nan")", "nan"},
  };
  for (const Row& r : rows) {
    json::Value v = J(r.in);
    EXPECT_EQ(text(&v), r.out) << r.in;
  }
  EXPECT_EQ(text(nullptr), std::nullopt);
}

TEST(FeedValues, SecsReadsOnlyPlainTimeTexts) {
  // The accepted form is digits, optionally a point with digits on both sides, and at most one
  // minutes part before a colon. "1:23.456" gives 60 + 23.456 = 83.456. Blanks and pluses are
  // skipped only at the front of the whole text, so "1:+5" fails. Exponents, hex and "inf" are
  // refused although strtod would take them.
  struct Row {
    const char* name;
    const char* in;
    std::optional<double> out;
  } rows[] = {
      {"minutes and seconds", R"("1:23.456")", 83.456},
      {"leading plus", R"("+0.412")", 0.412},
      {"blanks and plus", R"("  +1:05.5 ")", 65.5},
      {"many pluses", R"("++2.5")", 2.5},
      {"seconds alone", R"("27")", 27.0},
      {"rounded to 3 decimals", R"("1.23456")", 1.235},
      {"two colons", R"("1:02:03")", {}},
      {"leader's lap text", R"("LAP 12")", {}},
      {"laps behind", R"("1L")", {}},
      {"empty", R"("")", {}},
      {"minus", R"("-0.5")", {}},
      {"nan", R"("nan")", {}},
      {"inf", R"("inf")", {}},
      {"huge exponent", R"("1e999")", {}},
      {"exponent", R"("1e3")", {}},
      {"hex", R"("0x10")", {}},
      {"trailing point", R"("5.")", {}},
      {"leading point", R"(".5")", {}},
      {"empty minutes", R"(":5.0")", {}},
      {"sign after colon", R"("1:+5")", {}},
      {"underscore", R"("1_0")", {}},
      {"number value", "83.456", {}},
      {"null", "null", {}},
  };
  for (const Row& r : rows) {
    json::Value v = J(r.in);
    auto got = secs(&v);
    // Compared without a tolerance, so the rounded result must be the very double that the literal
    // gives.
    EXPECT_EQ(got, r.out) << r.name;
    if (got) { EXPECT_TRUE(std::isfinite(*got)); }
  }
  // A text of 400 digits is finite only as a number that overflows a double: none.
  json::Value long_digits(std::string(400, '9'));
  EXPECT_EQ(secs(&long_digits), std::nullopt);
  // Minutes that each read as a double but overflow once made seconds: none, never inf.
  json::Value huge_minutes("1" + std::string(307, '0') + ":00");
  // 1e307 minutes is a finite double, but times 60 it is 6e308, above the largest double of about
  // 1.8e308.
  EXPECT_EQ(secs(&huge_minutes), std::nullopt);
  json::Value big_minutes("1" + std::string(300, '0') + ":00");
  // 1e300 minutes makes 6e301 seconds, which still fits, so it is the overflow that is refused and
  // not the number of digits.
  EXPECT_EQ(secs(&big_minutes), 6e301);
  EXPECT_EQ(secs(nullptr), std::nullopt);
}

// The reader takes NaN, Infinity and 1e400; a copy holds null in their place, at any depth,
// and shares a value that has none.
TEST(FeedValues, CopyDropsNonFiniteNumbers) {
  // In an array the null takes the number's place, so the elements after it keep their positions.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"1e400", "null"},
      {"-1e400", "null"},
      {"NaN", "null"},
      {"-Infinity", "null"},
      {"1.5", "1.5"},
      {R"("inf")", R"("inf")"},
      {R"([20, 1e400, {"a": [NaN, 2]}])", R"([20,null,{"a":[null,2]}])"},
      {R"({"x": {"y": -1e400}, "z": 1})", R"({"x":{"y":null},"z":1})"},
  };
  for (const Row& r : rows) {
    json::Value v = J(r.in);
    EXPECT_EQ(dump(copy(&v)), r.out) << r.in;
  }
  json::Value clean = J(R"({"a": [1, 2.5, "x"]})");
  // Identity is checked as well as content: a value with nothing to replace must come back as the
  // same node, not as an equal rebuilt one.
  EXPECT_TRUE(copy(&clean).same_node(clean));
  EXPECT_TRUE(copy(nullptr).is_null());
}

TEST(FeedValues, UtcMsCutsAndPadsTheFraction) {
  // The fraction is read up to the first character that isn't a digit, then padded with zeros or
  // cut to three digits: ".1x9Z" gives .100 and ".1234567Z" gives .123. What stands before the
  // point is passed on unchecked, so an empty text yields just ".000Z".
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"2024-05-26T13:04:05.1234567Z", "2024-05-26T13:04:05.123Z"},
      {"2024-05-26T13:04:05.5", "2024-05-26T13:04:05.500Z"},
      {"2024-05-26T13:04:05", "2024-05-26T13:04:05.000Z"},
      {"2024-05-26T13:04:05.Z", "2024-05-26T13:04:05.000Z"},
      {"2024-05-26T13:04:05.12ZZ", "2024-05-26T13:04:05.120Z"},
      {"2024-05-26T13:04:05Z", "2024-05-26T13:04:05.000Z"},
      {"2024-05-26T13:04:05.1x9Z", "2024-05-26T13:04:05.100Z"},
      {"", ".000Z"},
  };
  for (const Row& r : rows) EXPECT_EQ(utc_ms(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace kvt::service
