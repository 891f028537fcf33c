// The recap's sections that come from the session tables rather than the timing topics: the
// stewards' decisions from the race-control events, and the car section from the analysis
// graph's output tables. The car section writes the session's derived tables; nothing else here
// writes, and no state is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "graph/tables.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::recapcar {

// {"calls": [...], "limits": {...}} of the session's events: one call per (driver, reason in lower
// case) holding its latest state in the place of its first report, a penalty never undone by a
// later incident status; track-limits offences counted per driver. Never fails: events that
// cannot be built give the empty section.
json::Value stewards(std::string_view key, const std::filesystem::path& root, const laps::Laps& laps);
// The same over events already built.
json::Value stewards_of(const events::Events& events);

// The car section of the session: an error (telemetry that cannot be built, a graph run that
// fails), none when the session has no usable car data (no CarData or Position, a telemetry
// table whose feed check fails, no "tables" value), or the section with its outline. Refreshes
// laps, telemetry and events tables older than CarData, and runs the analysis graph with its node
// cache on; a failing events table and every failed node cost one stderr line each.
[[nodiscard]] Result<std::optional<json::Value>> part(std::string_view key, const std::filesystem::path& root,
                                                      const laps::Laps& laps);
// The section without "outline" from the graph's output tables (level name -> table), each
// block only when its table is there. Never fails: a missing column gives nulls.
json::Value of_tables(const grid::tables::Tables& tables);
// The value rounded to 1 or 2 decimals; null when absent or not finite.
json::Value r1(std::optional<double> v);
json::Value r2(std::optional<double> v);

}  // namespace kvt::recapcar
