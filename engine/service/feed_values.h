// Feed value readers: how the live screens read feed collections (arrays, or objects keyed by
// index after deep merges), timing values with their best-time flags, display texts, time texts
// as seconds and UTC stamps cut to milliseconds. Pure functions; they never fail.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/json.h"

namespace kvt::service {

// The elements of a feed collection (nullptr: absent): an array's elements, or an object's
// members keyed by an unsigned decimal integer (one leading "+" allowed) in numeric order.
std::vector<const json::Value*> items(const json::Value* v);
// {"value": text of "Value", "pb": "PersonalFastest" is true, "ob": "OverallFastest" is true}.
json::Value flagged(const json::Value* v);
// A finite number as its decimal text, a non-empty string unchanged; none for anything else.
std::optional<std::string> text(const json::Value* v);
// A time text ("1:23.456", "+0.412") as seconds rounded to 3 decimals; none for anything that
// is not [+...]digits[.digits] with an optional "digits[.digits]:" minutes part.
std::optional<double> secs(const json::Value* v);
// A UTC stamp normalised to exactly three fraction digits and one trailing "Z".
std::string utc_ms(std::string_view stamp);

// text() as a JSON value: the text, or null.
json::Value text_json(const json::Value* v);
// secs() as a JSON value: the number, or null.
json::Value secs_json(const json::Value* v);
// An object of the given members, in order, in one allocation; keys must be distinct.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members);
// The member `key` of v when v is an object holding it, else nullptr (absent).
const json::Value* member(const json::Value* v, std::string_view key);
// The member of v at a "/"-separated path of keys, else nullptr.
const json::Value* at(const json::Value* v, std::initializer_list<std::string_view> keys);
// A copy of v with every number that is not finite made null, or null when absent.
json::Value copy(const json::Value* v);
// True only when v is the JSON boolean true.
bool is_true(const json::Value* v);
// v as an integer when it is a JSON integer that fits a signed 64-bit value.
std::optional<int64_t> int64_of(const json::Value* v);
// An optionally signed decimal integer text (one leading "+" or "-", ASCII digits) fitting 64 bits.
std::optional<int64_t> signed_key(std::string_view s);

}  // namespace kvt::service
