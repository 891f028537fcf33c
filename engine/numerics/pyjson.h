// The one JSON text writer: insertion-ordered keys, a fixed choice of separators, optional
// ASCII escaping, shortest round-trip doubles and NaN/Infinity/-Infinity unquoted (or null for
// strict readers), so the same value always gives the same bytes. It never fails and never sorts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "numerics/json.h"

namespace kvt::pyjson {

struct Options {
  std::optional<unsigned> indent;  // absent: one line; k: a line break and k * depth spaces
  bool compact = false;            // "," and ":" instead of ", " and ": "
  bool ensure_ascii = true;        // U+007F and above as \u escapes
  bool finite_only = false;        // NaN and ±Infinity as null, so strict JSON readers accept it
};

// The option sets the engine uses.
inline constexpr Options COMPACT_UTF8{std::nullopt, true, false};
inline constexpr Options COMPACT_ASCII{std::nullopt, true, true};
inline constexpr Options SPACED_ASCII{std::nullopt, false, true};
inline constexpr Options INDENTED_ASCII{2u, false, true};
// What the API server sends: COMPACT_UTF8 that every browser's JSON.parse reads.
inline constexpr Options WIRE{std::nullopt, true, false, true};

// The text of v at depth 0.
std::string dumps(const json::Value& v, const Options& opts);
// Appends the text of v, nested `depth` levels deep, to out.
void write(std::string& out, const json::Value& v, const Options& opts, unsigned depth = 0);
// Appends one quoted, escaped JSON string. A lone surrogate in its 3-byte form is written as
// \udXXX with ensure_ascii and as its bytes without; bytes that are not UTF-8 as U+FFFD.
void string(std::string& out, std::string_view text, bool ensure_ascii);
// With an indent of k, appends a line feed and k * depth spaces; nothing without one.
void newline(std::string& out, std::optional<unsigned> indent, unsigned depth);

}  // namespace kvt::pyjson
