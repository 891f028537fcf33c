// The circuit outline catalogue: the built-in "circuit_outlines.json" (compiled in, parsed once
// into OUTLINES) and its builder, which picks for every wanted circuit key the newest season's
// cached session (qualifying first) that gives an outline.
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

// {"circuits": {key text: entry}} over the cached sessions under `root` (absent: the data
// root), keys ascending, for the wanted circuit keys. Fails on an unlistable root, year or
// meeting folder, an unreadable SessionInfo keyframe, table or corners table.
[[nodiscard]] Result<json::Value> circuit_outlines(const std::optional<std::filesystem::path>& root,
                                                   const std::vector<int64_t>& keys);

// The catalogue's "source" note for a day (UTC), written as "7 Mar 2026".
std::string outlines_note(int64_t unix_seconds);

}  // namespace kvt::views
