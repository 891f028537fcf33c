// The racecraft pack: how drivers race. Pit Cycle Net (the places a car gained or lost over a
// pit stop, per stint), its yardstick the position churn (places moved over a few laps of racing
// without stops, per race), and Track Limit Strikes (race control's track-limits decisions per
// driver). The first two are race facts; strikes count in any session with an events table.
#pragma once

#include <optional>
#include <vector>

#include "graph/node.h"
#include "graph/rows.h"
#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::packs::racecraft {

// The pack's declarations in order: pit_net, churn, strikes.
std::vector<grid::engine::NodeDef> nodes();

// The node values as functions of their inputs.
grid::Owned pit_net(const laps::Laps& laps, bool is_race);
grid::Owned churn(const laps::Laps& laps, bool is_race);
grid::Owned strikes(const std::optional<events::Events>& events, const grid::Rows& drivers);

}  // namespace kvt::packs::racecraft
