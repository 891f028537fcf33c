// json::parse with a choice about repeated member names, for files where a repeat means a
// hand edit gone wrong and the whole text must be refused rather than read with the last value.
#pragma once

#include <cstdint>
#include <string_view>

#include "numerics/json.h"

namespace kvt::json {

enum class Repeats : uint8_t { Keep, Refuse };

// parse(text) with Repeats::Keep; with Repeats::Refuse a member name given twice in one object
// fails with "invalid JSON at byte N: repeated member name", N the second name's first byte.
[[nodiscard]] Result<Value> parse(std::string_view text, Repeats repeats);

}  // namespace kvt::json
