// The strategy pack: a race's strategy picture from its lap facts. The stint model as it stood
// at the end of every green lap, the real pit stops, the whole race's model in hindsight, Race
// Pressure, and per lap the Catch Forecast and the Undercut Threat; then Strategy Regret per
// green stop and the nodes that hand the results to the drivers, stints and session tables.
// Outside a race every row set is empty. Per-lap work runs on the shared worker pool and is
// gathered in lap order, and every draw is seeded from its inputs, so no result depends on the
// number of threads or their timing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/codec.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "models/strategy.h"
#include "models/strategy_regret.h"
#include "numerics/error.h"
#include "tables/events.h"
#include "tables/laps.h"

namespace kvt::packs::strategy {

// Hindsight and Regret, the values of "strategy.hindsight" and "strategy.regret", are declared
// with their field lists in graph/codec.h, where the fuzz target reads them.

using Snapshots = grid::codec::Snapshots;
using Stops = std::vector<kvt::strategy::Stop>;

// The model calls the nodes make. The real models unless a test swaps one (to inject a failure
// or a delay); swap only while no run is going.
struct Models {
  // distance_km: the sprint distance the fuel is burnt over (none for a Grand Prix).
  std::function<Result<Snapshots>(const laps::Laps&, std::optional<int64_t> total_laps,
                                  std::optional<double> distance_km)>
      snapshots;
  std::function<Result<std::optional<kvt::strategy::Snapshot>>(const laps::Laps&, double f, int64_t lap, bool cov)>
      snapshot;
  std::function<Result<kvt::strategy::ByDriver<kvt::strategy::CatchOut>>(const laps::Laps&,
                                                                         const kvt::strategy::Snapshot&, int64_t lap)>
      catch_forecast;
  std::function<Result<kvt::strategy::ByDriver<kvt::strategy::UndercutOut>>(
      const laps::Laps&, const kvt::strategy::Snapshot&, int64_t lap, const Stops&)>
      undercut;
  std::function<Result<std::vector<kvt::strategy::RegretOut>>(
      const laps::Laps&, const kvt::strategy::Snapshot&, const std::optional<kvt::strategy::Snapshot>& lo,
      const std::optional<kvt::strategy::Snapshot>& hi, const Stops&)>
      regret;

  // The engine's models.
  static Models real();
};

// The process-wide models the nodes call.
Models& models();

// The pack's ten declarations in order: strategy.snapshots, strategy.stops, strategy.hindsight,
// strategy.pressure, strategy.catch, strategy.undercut, strategy.regret, strategy.driver_cols,
// strategy.stint_cols, strategy.session.
std::vector<grid::engine::NodeDef> nodes();

// One lap's rows: (driver, row) pairs in the model's order.
using LapRows = std::vector<std::pair<std::string, grid::Row>>;
// F of the per-lap runner: the lap facts as they stood at the end of lap L, L and its snapshot.
using PerLapFn = std::function<Result<LapRows>(const laps::Laps&, int64_t, const kvt::strategy::Snapshot&)>;

// The node values as functions of their inputs.
// Every snapshot lap L in parallel: F on the lap facts up to L; the rows keyed (driver, L) in
// ascending lap order; the earliest lap's error is the call's.
[[nodiscard]] Result<grid::Owned> per_lap(const laps::Laps& laps, const Snapshots& snaps, const PerLapFn& f);
// The three whole-race fits at f (with covariance), f - sd and f + sd as one fork and join;
// the first failure in the order snap, lo, hi is the call's.
[[nodiscard]] Result<Hindsight> hindsight(const laps::Laps& laps, double f, double sd,
                                          const Models& m = models());
grid::Owned pressure_rows(const laps::Laps& laps);
[[nodiscard]] Result<grid::Owned> catch_rows(const laps::Laps& laps, const Snapshots& snaps,
                                             const Models& m = models());
[[nodiscard]] Result<grid::Owned> undercut_rows(const laps::Laps& laps, const Snapshots& snaps, const Stops& stops,
                                                const Models& m = models());
// The regret of the hindsight's stops; the default value without a whole-race model.
[[nodiscard]] Result<Regret> regret(const laps::Laps& laps, const std::optional<Hindsight>& h, const Stops& stops,
                                    const Models& m = models());
// The regret's stint, driver and session rows from the model's results and the stop losses.
Regret regret_of(const laps::Laps& laps, const std::vector<kvt::strategy::RegretOut>& results,
                 const std::vector<double>& losses);
grid::Owned driver_cols(const grid::Owned& pressure, const Regret& regret);

}  // namespace kvt::packs::strategy
