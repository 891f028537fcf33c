// Lap completion events: each lap the lap-facts builder finishes becomes one "lap_completed"
// object enriched from the merged feed state; a run that joins a recording under way rebuilds
// the laps completed before it could see them from the merged state at the moment of joining.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "feed/replay_state.h"
#include "numerics/json.h"
#include "service/run_seam.h"
#include "tables/laps.h"

namespace kvt::service {

// The (driver, lap) pairs a run has produced.
using Produced = std::set<std::pair<std::string, int64_t>>;

// The "lap_completed" params of one finished lap, given the merged state.
json::Value lap_json(const RunInfo& run, const laps::Lap& lap, const replay::State& state);
// Sends one "lap_completed" per lap in order, counting each and keeping copies in the run's
// lap list while it holds fewer than LAP_LIST_MAX.
void completed(const Emit& emit, const RunInfo& run, RunCopies& copies, const std::vector<laps::Lap>& fresh,
               const replay::State& state);
// The laps before joining, rebuilt from the merged state, sorted by lap (stable); each pair
// produced is added to `produced` and none already there is rebuilt; a driver whose NumberOfLaps
// is above laps::lap_bound of the LapCount's TotalLaps is skipped.
json::Array laps_before(const replay::State& state, Produced& produced);

}  // namespace kvt::service
