// The traffic pack's four nodes.
#include "packs/traffic.h"

#include <map>
#include <set>

#include "models/dirty_air.h"
#include "models/fuel.h"
#include "models/singular.h"
#include "numerics/py.h"

namespace kvt::packs::traffic {

namespace {

using grid::K;
using grid::Row;
using grid::engine::Ctx;
using grid::engine::Live;
using grid::engine::NodeDef;
using pq::Cell;

// Rounds only as a cell is made, so the taxes held in DirtyAirDriver keep their full precision.
Cell r3(double v) { return Cell(py::round(v, 3)); }

}  // namespace

// Appends the same four columns whatever the fit holds: dirty_air_tax_s, dirty_air_tax_se,
// dirty_air_tax_1_2_s and dirty_air_tax_1_2_se. A missing fit or term leaves its pair of cells
// empty, which keeps it distinct from a tax of zero.
grid::Owned session_dirty_air(const std::optional<model::Fit>& fit) {
  Row r;
  for (const auto& [term, suffix] : {std::pair{"tax<1", ""}, std::pair{"tax1-2", "_1_2"}}) {
    const std::string base = std::string("dirty_air_tax") + suffix;
    auto it = fit ? fit->coef.find(term) : model::Coef::const_iterator{};
    // Without a fit, `it` belongs to no map and may be neither compared nor dereferenced, so fit
    // has to be tested first here.
    const bool has = fit && it != fit->coef.end();
    r.append(base + "_s", has ? r3(it->second.first) : Cell());
    r.append(base + "_se", has ? r3(it->second.second) : Cell());
  }
  return grid::session_owned(std::move(r));
}

// Fills `out` in stages and returns what it has as soon as a stage can't go on: fitted first, then
// the dirty lap counts, then the taxes. A caller can therefore see counts with no taxes beside
// them.
Result<DirtyAirDriver> dirty_air_driver(const laps::Laps& laps, double f, const std::optional<model::Fit>& fit) {
  DirtyAirDriver out;
  out.fitted = fit.has_value();
  if (!fit) return out;
  std::vector<model::MRow> rows = dirty_air::with_gap_start(laps);
  // The fit's lap list says which laps were used; the stint and the starting gap are looked up
  // here by driver and lap. A later row for the same pair replaces the earlier one.
  std::map<std::pair<std::string, int64_t>, std::pair<std::optional<int64_t>, std::optional<double>>> at;
  for (const auto& r : rows) at[{r.driver, r.lap}] = {r.stint, r.gap_start};
  std::vector<dirty_air::UsedLap> used;
  for (const auto& p : fit->laps) {
    if (!p.used) continue;
    auto it = at.find({p.driver, p.lap});
    if (it == at.end()) continue;
    used.emplace_back(p.driver, it->second.first, it->second.second);
  }
  std::map<std::string, size_t> dirty_at;
  std::vector<std::pair<std::string, int64_t>> dirty;
  for (const auto& [d, stint, gap] : used) {
    // A gap of exactly 1.0 is not dirty, and a lap with no gap is not counted. The negated
    // comparison drops a NaN as well.
    if (!gap || !(*gap < 1.0)) continue;
    // The map holds each driver's position in `dirty`, so the counts come out in the order of
    // first dirty laps: used dirty laps of B, A, B give B 2, then A 1.
    auto [it, fresh] = dirty_at.try_emplace(d, dirty.size());
    if (fresh) dirty.emplace_back(d, 0);
    ++dirty[it->second].second;
  }
  // Stored before the eligibility test and the refit, so the early returns below still carry the
  // counts.
  for (auto& [d, n] : dirty) out.dirty_n.append(d, n);
  const std::set<std::string> eligible = dirty_air::eligible(used);
  if (eligible.empty()) return out;
  // The refit takes all the rows with the same fuel figure; only the terms differ, being built for
  // the eligible drivers.
  auto refit = model::fit(rows, f, dirty_air::per_driver(eligible));
  if (!refit) {
    // A singular system means that the per-driver taxes can't be told apart from the rest, and
    // counts as having none. Other errors go to the caller.
    if (model::is_singular(refit.error())) return out;
    return std::unexpected(refit.error());
  }
  if (!*refit) return out;
  // An eligible driver whose term is not among the refit's coefficients gets no entry, and
  // dirty_air_cols leaves his tax cells empty.
  for (const auto& d : eligible)  // a std::set walks in byte order
    if (auto it = (*refit)->coef.find("tax<1:" + d); it != (*refit)->coef.end()) out.tax.append(d, it->second);
  return out;
}

// Walks the driver rows rather than the fitted taxes, so a driver without a tax still gets his
// three columns.
grid::Owned dirty_air_cols(const DirtyAirDriver& v, const grid::Rows& drivers) {
  grid::Owned out;
  out.reserve(drivers.size());
  for (const auto& row : drivers) {
    std::string d;
    // std::get throws on a value of another type, hence the test of the kind before it.
    if (const Cell* c = row.get("driver"); c && c->kind() == Cell::Kind::Str) d = std::get<std::string>(c->value());
    const auto* t = v.tax.get(d);
    Row r;
    r.append("dirty_air_tax_s", t ? r3(t->first) : Cell());
    r.append("dirty_air_tax_se", t ? r3(t->second) : Cell());
    const auto* n = v.dirty_n.get(d);
    // With a fit, a driver without dirty laps shows 0; without one the count is unknown and the
    // cell stays empty.
    r.append("dirty_air_laps", v.fitted ? Cell(n ? *n : int64_t{0}) : Cell());
    out.set({K::of(d)}, std::move(r));
  }
  return out;
}

// Gives one row per driver and lap, in order of first appearance. Laps A1, B1, A1 give A1 then B1,
// with A1 holding the band of the third entry.
grid::Owned lap_air(const laps::Laps& laps) {
  const std::vector<std::optional<double>> gaps = dirty_air::gap_start(laps);
  std::map<std::pair<std::string, int64_t>, size_t> pos;
  std::vector<std::pair<grid::Key, Row>> rows;
  for (size_t i = 0; i < laps.size(); ++i) {
    Row r;
    // `gaps` runs parallel to `laps`, index for index. The optional is passed on whole, so band()
    // also chooses the text for a lap with no gap.
    r.append("air", Cell(std::string(dirty_air::band(gaps[i]))));
    auto [it, fresh] = pos.try_emplace({laps[i].driver, laps[i].lap}, rows.size());
    if (fresh) rows.emplace_back(grid::Key{K::of(laps[i].driver), K::of(laps[i].lap)}, std::move(r));
    else rows[it->second].second = std::move(r);
  }
  grid::Owned out;
  out.reserve(rows.size());
  for (auto& [k, r] : rows) out.append(std::move(k), std::move(r));
  return out;
}

// Each lambda fetches its inputs, returns the first error it meets and otherwise calls the plain
// function above. The names asked of ctx are the ones in the node's input list, so the two must be
// changed together.
std::vector<NodeDef> nodes() {
  std::vector<NodeDef> out;
  out.push_back(NodeDef::make<grid::Owned>("session.dirty_air", {"stint_model"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                  if (!fit) return std::unexpected(fit.error());
                  return session_dirty_air(**fit);
                }).use({"packs::traffic"}));
  // The value is a DirtyAirDriver, not a grid, and dirty_air.cols turns it into cells.
  out.push_back(NodeDef::make_cached<DirtyAirDriver>("dirty_air_driver", {"laps", "fuel", "stint_model"},
                                                     [](const Ctx& ctx) -> Result<DirtyAirDriver> {
                                                       auto lf = ctx.need<laps::Laps>("laps");
                                                       if (!lf) return std::unexpected(lf.error());
                                                       auto f = ctx.need<fuel::Calibration>("fuel");
                                                       if (!f) return std::unexpected(f.error());
                                                       auto fit = ctx.need<std::optional<model::Fit>>("stint_model");
                                                       if (!fit) return std::unexpected(fit.error());
                                                       return dirty_air_driver(**lf, (*f)->s_per_lap, **fit);
                                                     })
                    .use({"packs::traffic", "model", "dirty_air"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make<grid::Owned>("dirty_air.cols", {"dirty_air_driver", "rows.driver"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto v = ctx.need<DirtyAirDriver>("dirty_air_driver");
                  if (!v) return std::unexpected(v.error());
                  auto rows = ctx.need<grid::Rows>("rows.driver");
                  if (!rows) return std::unexpected(rows.error());
                  return dirty_air_cols(**v, **rows);
                })
                    .use({"packs::traffic"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make<grid::Owned>("lap.air", {"laps"}, [](const Ctx& ctx) -> Result<grid::Owned> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  return lap_air(**lf);
                })
                    .use({"packs::traffic"})
                    .cadence(Live::PerLap));
  return out;
}

}  // namespace kvt::packs::traffic
