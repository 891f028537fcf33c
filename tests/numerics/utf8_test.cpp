// Strict UTF-8 validation with the failing offset, and CPython's white space for strip().
#include "numerics/utf8.h"

#include <gtest/gtest.h>

namespace kvt::utf8 {
namespace {

TEST(Utf8, FirstInvalid) {
  struct Row {
    std::string_view name, text;
    std::optional<size_t> at;
  } rows[] = {
      {"ascii", "plain", std::nullopt},
      {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"lone continuation", "ab\x80", 2},
      {"overlong slash", "a\xC0\xAF", 1},
      {"surrogate", "xy\xED\xA0\x80", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"cut multi-byte", "ok\xE2\x82", 2},
      {"bad continuation", "\xE2\x28\xA1", 0},
      {"ff byte", "\xFF", 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(first_invalid(r.text), r.at) << r.name;
    EXPECT_EQ(valid(r.text), !r.at.has_value()) << r.name;
  }
  EXPECT_EQ(check("ab\x80"), "invalid UTF-8 at byte 2");
}

// Lengths and maximal subparts worked from the well-formed byte sequences table of Unicode 15
// (section 3.9, table 3-7).
TEST(Utf8, SequenceAtAnOffset) {
  struct Row {
    std::string_view name, text;
    size_t at, len, prefix;
  } rows[] = {
      {"ascii", "ab", 1, 1, 1},
      {"two bytes", "\xC3\xA9", 0, 2, 2},
      {"four bytes after text", "x\xF0\x9F\x98\x80", 1, 4, 4},
      {"lead C1 is overlong", "\xC1\xBF", 0, 0, 1},
      {"E0 needs A0 or more", "\xE0\x9F\x80", 0, 0, 1},
      {"ED below A0 only", "\xED\xA0\x80", 0, 0, 1},
      {"F4 up to 8F", "\xF4\x8F\xBF\xBF", 0, 4, 4},
      {"F5 never starts", "\xF5\x80", 0, 0, 1},
      {"cut after two of four", "\xF0\x9F", 0, 0, 2},
      {"bad third byte", "\xE2\x82(", 0, 0, 2},
      {"lone continuation", "\x80", 0, 0, 1},
  };
  for (const auto& r : rows) {
    size_t prefix = 99;
    EXPECT_EQ(sequence(r.text, r.at, &prefix), r.len) << r.name;
    EXPECT_EQ(prefix, r.prefix) << r.name;
  }
}

TEST(Utf8, StripUsesUnicodeWhiteSpace) {
  struct Row {
    std::string_view text, stripped;
  } rows[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},         // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\x1C\x1F" "x" "\xE2\x80\xA8", "x"},         // separators, LINE SEPARATOR
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},     // ZERO WIDTH SPACE is not white space
      {"\xC2\x85\xE2\x80\x8A", ""},                 // NEL, HAIR SPACE
      {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},     // a byte-order mark is not white space
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(strip(r.text), r.stripped) << r.text;
}

}  // namespace
}  // namespace kvt::utf8
