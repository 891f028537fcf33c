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

// Driver -> (consistency_s, consistency_se), unrounded seconds, drivers in ascending text order.
using Consistency = grid::Ordered<std::string, std::pair<std::optional<double>, std::optional<double>>>;

// The pack's declarations in order: fuel, stint_model, fuel_corrected, session.fuel,
// session.model, consistency, consistency.cols, true_pace, deg, lap.pace.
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

// Each driver's lap noise around the stint model, net of the cut at CUT_SD robust scales, the
// parameters spent on its stints and the other cars' noise leaking through shared field effects;
// its standard error is read at the scale shrunk toward the field's.
Consistency consistency(const laps::Laps& laps, const std::optional<model::Fit>& fit);
grid::Owned consistency_cols(const Consistency& c);
// The factor on the normal-theory variance of a sum of squares cut at ±c; the truncated
// variance is stint_se::trunc_var, whose bits at the pack's one cut (3.5) are those of
// 1 - 2c·exp(-c²/2)/√(2π)/erf(c/√2) evaluated left to right.
double cut_inflation(double c);
// The estimates shrunk toward each other on the log scale (DerSimonian-Laird random effects);
// unchanged with fewer than 3. rel2 holds each estimate's squared relative error.
grid::Ordered<std::string, double> shrunk_scale(const grid::Ordered<std::string, double>& est,
                                                const grid::Ordered<std::string, double>& rel2);

// The large-sample standard error of the median, √(π/2)·σ/√n, σ from sigma or the values' MAD;
// none under MIN_CLEAN values.
std::optional<double> median_se(std::span<const double> xs, std::optional<double> sigma);
// (standard error, shift) of the median of xs from BOOT replays of signal plus N(0, sigma)
// noise drawn from random.Random(seed); median_se and 0 without a non-zero sigma or under
// MIN_CLEAN values.
std::pair<std::optional<double>, double> median_boot(std::span<const double> xs, std::span<const double> signal,
                                                      std::optional<double> sigma, int64_t seed);
// One driver's True Pace (3 decimals), its gap to the best, and the unrounded standard errors of
// both; none where the column is null.
struct PaceValue {
  std::string driver;
  std::optional<double> pace, gap, se, gap_se;
};
// Per driver in text order.
std::vector<PaceValue> true_pace_values(const laps::Laps& laps, const fuel::Calibration& fuel, const Consistency& c,
                                        const std::optional<model::Fit>& fit);
// The drivers' True Pace, its gap to the best and both standard errors, keyed by driver.
grid::Owned true_pace(const laps::Laps& laps, const fuel::Calibration& fuel, const Consistency& c,
                      const std::optional<model::Fit>& fit);
// Per driver and stint: the median fuel-corrected clean lap and the fitted tyre slope with its
// errors.
grid::Owned deg(const laps::Laps& laps, const std::optional<model::Fit>& fit, const fuel::Calibration& fuel);
// Per lap: its fuel-corrected time, distance to the driver's True Pace, field effect and residual.
grid::Owned lap_pace(const laps::Laps& laps, const Fc& fc, const grid::Owned& pace,
                     const std::optional<model::Fit>& fit);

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
