// The circuit outline catalogue: the built-in "circuit_outlines.json" (compiled in, parsed once
// into OUTLINES) and its builder, which picks for every wanted circuit key the newest season's
// cached session (qualifying first) that gives an outline; and the built-in layout outlines
// ("circuit_layouts.json"), drawn from the official layout records, for the circuits no cached
// session gave an outline of.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::views {

// The built-in catalogue's "circuits" object (circuit key text to entry), parsed on first use
// (concurrent first users wait) and never changed; empty when the text has no such object.
const json::Object& outlines();

// The built-in layout outlines' "circuits" object: circuit key text to an entry of the
// catalogue's shape (flat, without speeds, no reference lap), parsed on first use and never
// changed.
const json::Object& layouts();

// The circuit key a SessionInfo names at "/Meeting/Circuit/Key": an integer that fits 64 bits,
// else none.
std::optional<int64_t> circuit_key(const json::Value& session_info);

// {"circuits": {key text: entry}} over the cached sessions under `root` (absent: the data
// root), keys ascending, for the wanted circuit keys. Fails on an unlistable root, year or
// meeting folder, an unreadable SessionInfo keyframe, table or corners table.
[[nodiscard]] Result<json::Value> circuit_outlines(const std::optional<std::filesystem::path>& root,
                                                   const std::vector<int64_t>& keys);

// The catalogue's "source" note for a day (UTC), written as "7 Mar 2026".
std::string outlines_note(int64_t unix_seconds);

}  // namespace kvt::views
