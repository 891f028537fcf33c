// UTF-8 text checks shared by every reader of outside text: strict validation (no surrogates,
// no overlongs, nothing above U+10FFFF) and CPython's notion of white space for trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvt::utf8 {

// True when s is valid UTF-8.
bool valid(std::string_view s);
// The byte offset of the first invalid sequence, or nullopt when s is valid.
std::optional<size_t> first_invalid(std::string_view s);
// "invalid UTF-8 at byte N", or nullopt when s is valid.
std::optional<std::string> check(std::string_view s);

// True for the code points CPython's str.isspace() accepts.
bool is_space(uint32_t cp);
// s without leading and trailing white space (str.strip()); s must be valid UTF-8.
std::string_view strip(std::string_view s);

// The length (1 to 4) of the well-formed sequence starting at s[i], or 0 when it is ill-formed
// (overlong, surrogate, above U+10FFFF, cut short). When given, `prefix` receives how many bytes
// start a well-formed sequence (at least 1): the maximal subpart one U+FFFD replaces.
size_t sequence(std::string_view s, size_t i, size_t* prefix = nullptr);

// Decodes the code point starting at s[i] of valid UTF-8 and advances i past it.
uint32_t next(std::string_view s, size_t& i);

}  // namespace kvt::utf8
