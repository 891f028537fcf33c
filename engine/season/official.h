// The built-in official circuit figures (engine/data/circuits_official.json, compiled in):
// each circuit's length, scheduled laps, race distance, turns and live-feed circuit key, by the
// results API's circuit id. Parsed once per process; read-only and shared after that.
#pragma once

#include <cstdint>
#include <optional>

#include "numerics/json.h"

namespace kvt::season {

// The "circuits" object (circuit id to entry, in the file's order); empty when the text has no
// such object. The first call parses; concurrent first calls wait for it. A built-in text that
// is not JSON stops the process with "circuits_official.json" (a broken build).
const json::Object& official();

// An entry's feed circuit key: its integer "key", else the signed decimal between "/circuits/"
// and the next "/" of its "mv" text; none otherwise.
std::optional<int64_t> circuit_key(const json::Value& entry);

}  // namespace kvt::season
