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

// The value of "dirty_air_driver". The field order is the node cache's; never reorder it.
struct DirtyAirDriver {
  // Eligible driver -> (estimate, standard error) of its own tax, s; drivers in byte order.
  grid::Ordered<std::string, std::pair<double, double>> tax;
  // Driver -> used laps of the final fit begun under 1 s behind, in order of the first such lap.
  grid::Ordered<std::string, int64_t> dirty_n;
  // Whether the stint model fitted at all.
  bool fitted = false;
  bool operator==(const DirtyAirDriver&) const = default;
};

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

namespace kvt::grid::codec {

// tax, dirty_n, fitted: counts and lengths as u64, doubles and the count as 64-bit, fitted one byte.
template <>
struct Fields<packs::traffic::DirtyAirDriver> {
  using T = packs::traffic::DirtyAirDriver;
  static constexpr auto list = std::make_tuple(&T::tax, &T::dirty_n, &T::fitted);
};

}  // namespace kvt::grid::codec
