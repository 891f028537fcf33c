// The recap's sections that come from the session tables rather than the timing topics: the
// stewards' decisions from the race-control events, and the car section from the analysis
// graph's output tables. The car section writes the session's derived tables; nothing else here
// writes, and no state is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/tables.h"
#include "numerics/error.h"
#include "numerics/json.h"
#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::recapcar {

// One stewards' case: a driver's part in one incident from its first report on, or a penalty
// that names no incident before it.
struct Case {
  std::string n;                    // racing number
  std::string kind;                 // "penalty" or "incident"
  std::optional<std::string> what;  // the latest status or the penalty, lower case
  std::string why;                  // the reason, lower case; "" when no report gave one
  std::optional<int64_t> lap;       // an incident's first report's, a penalty's own
  int64_t t = 0;                    // stream ms of its latest report
  bool open = false;                // under investigation, or to be investigated after the
                                    // session, with no decision by the last message
};
// The cases of a session's events (in frame order), in the order each first appeared. An
// incident is one by its place (the text before "INCIDENT", lap left out), its cars and its
// reason: a report adding the reason, a correction or the same text again on the same lap
// continues it, a new note starts another. A penalty decides the car's latest open incident with
// its reason (else its latest investigation without one) and takes that case's place; a later
// status of the case is ignored. Events without a driver and other kinds are passed over.
std::vector<Case> cases(const events::Events& events);

// {"calls": [...], "limits": {...}} of the session's events: one call per case with its latest
// state; track-limits offences counted per driver in the order of their first. Never fails:
// events that cannot be built give the empty section.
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
