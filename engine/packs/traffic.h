// The traffic pack: the Dirty Air Tax, what a lap begun close behind another car costs. The
// field-wide tax is read from the stint model's dirty-air terms; a second fit, cached, gives
// each driver with enough dirty and clear laps a term of its own; every lap gets its band.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/codec.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "models/model.h"
#include "numerics/error.h"
#include "tables/laps.h"

namespace kvt::packs::traffic {

// DirtyAirDriver, the value of "dirty_air_driver", is declared with its field list in
// graph/codec.h, where the fuzz target reads it.


// The pack's declarations in order: session.dirty_air, dirty_air_driver, dirty_air.cols, lap.air.
std::vector<grid::engine::NodeDef> nodes();

// The node values as functions of their inputs.
grid::Owned session_dirty_air(const std::optional<model::Fit>& fit);
// The per-driver fit; fails only with an error of the fit other than a singular system or too
// little data.
[[nodiscard]] Result<DirtyAirDriver> dirty_air_driver(const laps::Laps& laps, double f,
                                                      const std::optional<model::Fit>& fit);
grid::Owned dirty_air_cols(const DirtyAirDriver& v, const grid::Rows& drivers);
grid::Owned lap_air(const laps::Laps& laps);

}  // namespace kvt::packs::traffic
