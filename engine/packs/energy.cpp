// The energy pack's three nodes.
#include "packs/energy.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "graph/key.h"
#include "numerics/py.h"
#include "numerics/pymath.h"
#include "packs/core.h"
#include "packs/pace.h"
#include "tables/driving.h"

namespace kvt::packs::energy {

namespace {

using grid::K;
using grid::Row;
using grid::codec::PerLap;
using grid::engine::Ctx;
using grid::engine::Live;
using grid::engine::NodeDef;
using pq::Cell;

// The lap's (clip, coast) seconds, or null: the map is sorted by key, so a binary search.
const std::pair<double, double>* find(const PerLap& m, const std::string& driver, int64_t lap) {
  const auto& e = m.entries();
  // The search needs entries ordered by driver bytes, then by lap as a number (lap 9 before lap
  // 10). In a map out of that order it would miss laps that are there. The probe holds a view of
  // the driver, so no string is copied.
  auto it = std::lower_bound(e.begin(), e.end(), std::pair<std::string_view, int64_t>(driver, lap),
                             [](const PerLap::Entry& a, const std::pair<std::string_view, int64_t>& k) {
                               const int c = std::string_view(a.first.first).compare(k.first);
                               return c < 0 || (c == 0 && a.first.second < k.second);
                             });
  // lower_bound stops at the first entry not below the key, which may be a neighbour: lap 7 among
  // laps 6 and 8 lands on 8, and this test turns that into null.
  if (it == e.end() || it->first.first != driver || it->first.second != lap) return nullptr;
  return &it->second;
}

Cell r3(double v) { return Cell(py::round(v, 3)); }

}  // namespace

PerLap driving_(const core::TelValue& tel, driving::Extender* extender) {
  PerLap out;
  // The tests go from the outside in, as each one dereferences what the one before it checked.
  if (!tel.tel || !*tel.tel || (**tel.tel).len() == 0) return out;
  driving::PerLap laps = extender ? extender->per_lap(**tel.tel) : driving::per_lap(**tel.tel);
  out.reserve(laps.size());
  // The laps are appended in the order they come, and find's binary search rests on that order.
  for (auto& l : laps) out.append({std::move(l.driver), l.lap}, {l.clip_s, l.coast_s});
  return out;
}

grid::Owned energy_cols(const laps::Laps& laps, const PerLap& driving) {
  grid::Owned out;
  const core::ByDriver groups = core::by_driver(laps);
  out.reserve(groups.size());
  // A driver with laps gets a row even if none of them is clean or has metrics; its cells are then
  // Null.
  for (const auto& [driver, ls] : groups.entries()) {
    std::vector<double> clip, coast;
    for (const auto* l : ls) {
      if (!l->clean) continue;
      const auto* v = find(driving, driver, l->lap);
      if (!v) continue;  // a clean lap the car data does not cover
      clip.push_back(v->first);
      coast.push_back(v->second);
    }
    Row r;
    for (const auto& [name, values] : {std::pair{"energy_clip", &clip}, std::pair{"lift_coast", &coast}}) {
      // Both lists grow together, so the four cells are filled or Null together: with 4 laps all
      // are Null, with 5 all are set. The minimum also keeps the deviation and the division below
      // away from empty lists.
      const bool enough = static_cast<int64_t>(values->size()) >= pace::MIN_CLEAN;
      r.append(std::string(name) + "_s", enough ? r3(pymath::mean(*values)) : Cell());
      // The standard error of a mean is the deviation over √n: 0.3 s over 9 laps gives 0.1 s.
      // Rounding comes last, on the finished value.
      r.append(std::string(name) + "_se",
               enough ? r3(pymath::stdev(*values) / std::sqrt(static_cast<double>(values->size()))) : Cell());
    }
    out.append({K::of(driver)}, std::move(r));
  }
  return out;
}

// Unlike energy_cols this takes unclean laps too. The views used as keys point into the drivers of
// laps, so laps must stay unchanged during the call.
grid::Owned lap_energy(const laps::Laps& laps, const PerLap& driving) {
  // A later fact for the same (driver, lap) replaces the row in its first place.
  std::map<std::pair<std::string_view, int64_t>, size_t> at;
  std::vector<std::pair<grid::Key, Row>> rows;
  rows.reserve(laps.size());
  for (const auto& l : laps) {
    const auto* v = find(driving, l.driver, l.lap);
    Row r;
    r.append("energy_clip_s", v ? r3(v->first) : Cell());
    r.append("lift_coast_s", v ? r3(v->second) : Cell());
    // rows.size() is the index the new row is about to take, and is ignored when the key exists.
    // Facts (A,1), (A,2), (A,1) give indexes 0, 1 and again 0, so two rows remain.
    auto [it, fresh] = at.try_emplace({l.driver, l.lap}, rows.size());
    if (fresh) rows.emplace_back(grid::Key{K::of(l.driver), K::of(l.lap)}, std::move(r));
    else rows[it->second].second = std::move(r);
  }
  grid::Owned out;
  out.reserve(rows.size());
  for (auto& [k, r] : rows) out.append(std::move(k), std::move(r));
  return out;
}

std::vector<NodeDef> nodes() {
  std::vector<NodeDef> out;
  out.push_back(NodeDef::make_cached<PerLap>("driving", {"telemetry"}, [](const Ctx& ctx) -> Result<PerLap> {
                  auto tel = ctx.need<core::TelValue>("telemetry");
                  if (!tel) return std::unexpected(tel.error());
                  // The scratch may be absent; driving_ then gets a null extender and works the
                  // whole table through.
                  auto* scratch = ctx.scratch();
                  return driving_(**tel, scratch ? &scratch->get<driving::Extender>() : nullptr);
                })
                    .use({"packs::energy", "driving"})
                    .cadence(Live::PerLap));
  // This node and lap.energy read the cached "driving" value, so neither goes to the telemetry
  // itself.
  out.push_back(NodeDef::make<grid::Owned>("energy.cols", {"laps", "driving"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto d = ctx.need<PerLap>("driving");
                  if (!d) return std::unexpected(d.error());
                  return energy_cols(**lf, **d);
                })
                    .use({"packs::energy"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make<grid::Owned>("lap.energy", {"laps", "driving"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto d = ctx.need<PerLap>("driving");
                  if (!d) return std::unexpected(d.error());
                  return lap_energy(**lf, **d);
                })
                    .use({"packs::energy"})
                    .cadence(Live::PerLap));
  return out;
}

}  // namespace kvt::packs::energy
