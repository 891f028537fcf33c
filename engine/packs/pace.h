// The pace pack: the fuel effect, the session's stint model, fuel-corrected laps and their
// session columns, and (later) consistency, true pace and degradation on that model. The
// stint model is the pack's one expensive step, so it is its only cached node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/codec.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "models/fuel.h"
#include "models/model.h"
#include "numerics/error.h"
#include "tables/laps.h"

namespace kvt::packs::pace {

// Fewest clean laps (or clean residuals) behind a driver's True Pace or Consistency.
inline constexpr int64_t MIN_CLEAN = 5;
// Replays of the parametric bootstrap of a driver's median.
inline constexpr int64_t BOOT = 200;
// Cut of a driver's residuals, in the driver's own robust standard deviations.
inline constexpr double CUT_SD = 3.5;

// (driver, lap) -> fuel-corrected lap time, by driver text (bytes), then lap.
using Fc = std::map<std::pair<std::string, int64_t>, std::optional<double>>;

// The pack's declarations in order: fuel, stint_model, fuel_corrected, session.fuel,
// session.model.
std::vector<grid::engine::NodeDef> nodes();

// lap_time + f × lap (3 decimals): the lap on the fuel load of lap 0; none for a missing
// lap time or one of exactly 0.
std::optional<double> fuel_corrected_of(std::optional<double> lap_time, double f, int64_t lap);
// py::median rounded to 3 decimals; none for an empty list.
std::optional<double> median3(std::span<const double> xs);

// The node values as functions of their inputs.
// The fit with the field's dirty-air terms, refitted without them when those leave the model
// unidentified; none with too little data; any other error is passed on.
[[nodiscard]] Result<std::optional<model::Fit>> stint_model(const laps::Laps& laps, double f);
Fc fuel_corrected(const laps::Laps& laps, double f);
grid::Owned session_fuel(const fuel::Calibration& c);
grid::Owned session_model(const std::optional<model::Fit>& fit);

}  // namespace kvt::packs::pace

namespace kvt::grid::codec {

// The calibration's fields in declared order (the node "fuel").
template <>
struct Fields<fuel::Calibration> {
  using C = fuel::Calibration;
  static constexpr auto list =
      std::make_tuple(&C::s_per_lap, &C::sd, &C::kg_per_lap, &C::s_per_kg, &C::lap_time_s, &C::race_laps, &C::source);
};

}  // namespace kvt::grid::codec
