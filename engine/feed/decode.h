// Decoders of archive and recording payloads: the ".jsonStream" line format, the byte-order
// mark, and the base64 + raw DEFLATE payloads of topics whose name ends in ".z".
// Pure functions; the first failure ends an operation and no partial result is returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::decode {

// One stream line: its time text as written (not checked here) and its decoded message.
struct Line {
  std::string time;
  json::Value value;
};

// Inflated payloads beyond this are refused: a small hostile text could otherwise expand
// without bound.
inline constexpr size_t MAX_INFLATED_BYTES = size_t{256} << 20;

// The messages of a ".jsonStream" text, in order. Leading byte-order marks, blank lines and
// every line terminator CPython's splitlines() knows are accepted. Fails on a line whose JSON
// does not parse ("{topic} at {time}: ...") or whose ".z" payload does not decode.
[[nodiscard]] Result<std::vector<Line>> parse_jsonstream(std::string_view text, std::string_view topic);

// parse_jsonstream one line at a time: `line` gets each time text and decoded message in order
// and may stop the walk by failing. Lets a caller keep only one decoded message in memory.
using LineFn = std::function<Result<void>(std::string_view time, json::Value value)>;
[[nodiscard]] Result<void> each_line(std::string_view text, std::string_view topic, const LineFn& line);

// each_line for a caller that stores each message as compact ASCII JSON text (the form of
// pyjson::COMPACT_ASCII): `text` gets each time text and that text of its decoded message. A
// message already written in that form (the archive writes most of them so) is passed on as it
// is, without building its value; any other is read and written again. The messages, the
// texts and the failures are those of each_line followed by pyjson::dumps.
//
// With `skip`, a bad line costs that line alone: `text` need not be valid UTF-8 as a whole, and a
// line that is not, or whose message does not read or decode, goes to `skip` with its time text
// and the reason (without the "{topic} at {time}: " prefix), and the walk goes on. Only a failure
// of `message` then ends it.
using TextFn = std::function<Result<void>(std::string_view time, std::string message)>;
using SkipFn = std::function<void(std::string_view time, const std::string& reason)>;
[[nodiscard]] Result<void> each_text(std::string_view text, std::string_view topic, const TextFn& message,
                                     const SkipFn& skip = {});

// True when `json` is one JSON text that pyjson::dumps with COMPACT_ASCII would write again
// byte for byte after json::parse: no white space, printable ASCII with the writer's escapes,
// integers of at most 18 digits, decimals of at most 15 significant digits in the writer's
// shortest form, no repeated key, and not nested deeper than 64 levels. False says nothing.
bool is_compact_ascii(std::string_view json);
// is_compact_ascii without a single \u escape: then pyjson::dumps with COMPACT_UTF8 writes the
// text again byte for byte too (the two writers differ only in what they escape as \u).
bool is_compact_plain(std::string_view json);

// For a ".z" topic whose value is a JSON string: the JSON message inside its base64 raw
// DEFLATE payload. Every other value is returned as it is.
[[nodiscard]] Result<json::Value> decoded(std::string_view topic, json::Value value);
// The JSON text inside a ".z" payload (base64 of raw DEFLATE, white space around it ignored),
// not yet read: decoded's steps before the reader, with its failures.
[[nodiscard]] Result<std::string> inflated_json(std::string_view payload);

// `bytes` without one leading UTF-8 byte-order mark, as text; fails when not valid UTF-8.
[[nodiscard]] Result<std::string_view> utf8_sig(std::string_view bytes);

// The bytes of a raw DEFLATE stream up to its end (bytes after it are ignored); fails on a
// damaged or truncated stream or beyond MAX_INFLATED_BYTES.
[[nodiscard]] Result<std::string> inflate_raw(std::string_view compressed);

}  // namespace kvt::decode
