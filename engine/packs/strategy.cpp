// The strategy pack's first half: snapshots, stops, hindsight, pressure, the per-lap runner and
// the catch forecast; the node list of the whole pack.
#include "packs/strategy.h"

#include <algorithm>
#include <span>
#include <tuple>

#include "base/pool.h"
#include "models/fuel.h"

namespace kvt::packs::strategy {

namespace {

using grid::K;
using grid::Row;
using grid::engine::Ctx;
using grid::engine::Live;
using grid::engine::NodeDef;
using pq::Cell;
namespace st = kvt::strategy;

// The highest lap number reached by any driver, or 0 when there are no laps.
int64_t last_lap(const laps::Laps& laps) {
  int64_t last = 0;
  for (const auto& l : laps) last = std::max(last, l.lap);
  return last;
}

// The column names of the forecast are set here alone. Values go out as the model gave them,
// without rounding.
Row catch_row(const st::CatchOut& o) {
  Row r;
  r.append("catch_laps", Cell(o.laps));
  r.append("catch_lo", Cell(o.lo));
  r.append("catch_hi", Cell(o.hi));
  r.append("catch_p", Cell(o.p));
  r.append("catch_tax_s", Cell(o.tax_s));
  r.append("catch_net_s", Cell(o.net_s));
  r.append("catch_target", Cell(o.target));
  return r;
}

// The same step for the undercut: one model result becomes one row, to which per_lap later adds
// the driver and lap key.
Row undercut_row(const st::UndercutOut& o) {
  Row r;
  r.append("undercut_p", Cell(o.p));
  r.append("undercut_gap_s", Cell(o.gap_s));
  r.append("undercut_after_s", Cell(o.after_s));
  r.append("undercut_target", Cell(o.target));
  return r;
}

// Whether the session is a race; a node outside one returns its empty value without reading more.
Result<bool> race(const Ctx& ctx) {
  // need() can fail, so the flag comes back in a Result. Callers must test the Result first and
  // the bool inside it second; testing only the first would treat every readable session as a
  // race.
  auto r = ctx.need<bool>("is_race");
  if (!r) return std::unexpected(r.error());
  return **r;
}

}  // namespace

Models Models::real() {
  Models m;
  // Wrapped in a lambda because st::snapshots takes one more argument, given here as nullopt; the
  // other models fit their slots directly.
  m.snapshots = [](const laps::Laps& laps, std::optional<int64_t> total, std::optional<double> km) {
    return st::snapshots(laps, total, std::nullopt, km);
  };
  m.snapshot = &st::snapshot;
  m.catch_forecast = &st::catch_forecast;
  m.undercut = &st::undercut;
  m.regret = &st::regret;
  return m;
}

Models& models() {
  // Built on the first call and then shared. The reference is mutable, so a model swapped in is
  // seen by the nodes and by every function here that defaults to models().
  static Models m = Models::real();
  return m;
}

// Fans out one task per snapshot, waits for all of them, then builds the table on the calling
// thread. Only that last step writes to out, so it needs no lock and the row order does not depend
// on which task ends first.
Result<grid::Owned> per_lap(const laps::Laps& laps, const Snapshots& snaps, const PerLapFn& f) {
  // Pointers into snaps, not copies, so snaps must stay unchanged until the tasks are done. The
  // vector also gives each task an index that its result shares.
  std::vector<const st::Snapshot*> todo;
  todo.reserve(snaps.size());
  for (const auto& [n, s] : snaps) todo.push_back(&s);
  // Each task builds its own copy of the lap facts up to its lap; the inputs are shared read-only.
  auto each = pool::map(todo, [&](const st::Snapshot* const& s) -> Result<LapRows> {
    // Cutting the facts at the snapshot's lap keeps later laps out of the forecast: for lap 20 the
    // model is handed the race as it stood then.
    const laps::Laps x = st::upto(laps, s->lap);
    return f(x, s->lap, *s);
  });
  // One failed lap fails the whole call, and rows from the laps that succeeded are dropped.
  if (!each) return std::unexpected(each.error());
  grid::Owned out;
  // Counting the rows first lets the table reserve its space once.
  size_t n = 0;
  for (const auto& rows : *each) n += rows.size();
  out.reserve(n);
  for (size_t i = 0; i < todo.size(); ++i) {
    const int64_t lap = todo[i]->lap;
    const LapRows& rows = (*each)[i];
    // Starts empty for every lap, because the key includes the lap: the same driver on laps 20 and
    // 21 makes two rows, and only a repeat within one lap needs set().
    std::vector<std::string> seen;
    for (const auto& [d, r] : rows) {
      // A model answers once per chaser; a repeated one would replace its row in place.
      if (std::find(seen.begin(), seen.end(), d) != seen.end()) out.set({K::of(d), K::of(lap)}, r);
      else out.append({K::of(d), K::of(lap)}, r);
      seen.push_back(d);
    }
  }
  return out;
}

// Fits the whole race three times to show how far the fuel rate's uncertainty moves the model.
// With f = 0.06 and sd = 0.01 the rates are 0.06, 0.05 and 0.07.
Result<Hindsight> hindsight(const laps::Laps& laps, double f, double sd, const Models& m) {
  const int64_t last = last_lap(laps);
  using Fit = Result<std::optional<st::Snapshot>>;
  // Only the central fit asks for the covariance. The nested join makes a pair inside a pair,
  // which is why rest is unpacked separately below.
  auto [snap, rest] = pool::join([&]() -> Fit { return m.snapshot(laps, f, last, true); },
                                 [&] {
                                   return pool::join([&]() -> Fit { return m.snapshot(laps, f - sd, last, false); },
                                                     [&]() -> Fit { return m.snapshot(laps, f + sd, last, false); });
                                 });
  auto& [lo, hi] = rest;
  // Errors are looked at only after all three fits have ended, in a fixed order, so the reported
  // error does not depend on timing.
  for (const Fit* r : {&snap, &lo, &hi})
    if (!*r) return std::unexpected(r->error());
  // A fit can succeed and still hold no snapshot, so each of the three members may be empty;
  // strategy.regret checks for that before it goes on.
  return Hindsight{std::move(*snap), std::move(*lo), std::move(*hi)};
}

// One row per driver for the whole race, without a lap in the key, unlike the catch and undercut
// rows.
grid::Owned pressure_rows(const laps::Laps& laps) {
  grid::Owned out;
  for (const auto& [d, p] : st::pressure(laps)) {
    Row r;
    r.append("race_pressure_pct", Cell(p.pct));
    r.append("race_pressure_ahead_pct", Cell(p.ahead_pct));
    r.append("race_pressure_behind_pct", Cell(p.behind_pct));
    r.append("race_pressure_laps", Cell(p.laps));
    out.set({K::of(d)}, std::move(r));
  }
  return out;
}

// The lambda holds m by reference and runs inside per_lap's tasks, so m must outlive the call and
// a swapped model must stand being called from several threads at once.
Result<grid::Owned> catch_rows(const laps::Laps& laps, const Snapshots& snaps, const Models& m) {
  return per_lap(laps, snaps, [&](const laps::Laps& x, int64_t n, const st::Snapshot& s) -> Result<LapRows> {
    auto c = m.catch_forecast(x, s, n);
    if (!c) return std::unexpected(c.error());
    LapRows rows;
    rows.reserve(c->size());
    // Rows keep the order of the model's answer, which per_lap then preserves within the lap.
    for (const auto& [d, o] : *c) rows.emplace_back(d, catch_row(o));
    return rows;
  });
}

// Works like catch_rows with the stops added. The lap facts end at lap n, but stops is handed over
// whole, including those after n; the model gets n to tell them apart.
Result<grid::Owned> undercut_rows(const laps::Laps& laps, const Snapshots& snaps, const Stops& stops,
                                  const Models& m) {
  return per_lap(laps, snaps, [&](const laps::Laps& x, int64_t n, const st::Snapshot& s) -> Result<LapRows> {
    auto u = m.undercut(x, s, n, stops);
    if (!u) return std::unexpected(u.error());
    LapRows rows;
    rows.reserve(u->size());
    for (const auto& [d, o] : *u) rows.emplace_back(d, undercut_row(o));
    return rows;
  });
}

// The nodes form a chain: snapshots and stops feed the catch and undercut rows, hindsight and
// stops feed the regret, and the last three nodes reshape pressure and regret for the output
// tables. Each body returns the first input error it meets.
std::vector<NodeDef> nodes() {
  std::vector<NodeDef> out;
  out.push_back(NodeDef::make_cached<Snapshots>("strategy.snapshots", {"laps", "total_laps", "is_race", "info"},
                                                [](const Ctx& ctx) -> Result<Snapshots> {
                                                  auto is = race(ctx);
                                                  if (!is) return std::unexpected(is.error());
                                                  // Returns before laps, total_laps or info are asked
                                                  // for, so a problem with those inputs cannot fail
                                                  // this node outside a race.
                                                  if (!*is) return Snapshots{};
                                                  auto lf = ctx.need<laps::Laps>("laps");
                                                  if (!lf) return std::unexpected(lf.error());
                                                  auto total = ctx.need<std::optional<int64_t>>("total_laps");
                                                  if (!total) return std::unexpected(total.error());
                                                  auto info = ctx.need<json::Value>("info");
                                                  if (!info) return std::unexpected(info.error());
                                                  // The total is used twice: as the race length for
                                                  // the model and to work out the distance the fuel is
                                                  // burnt over.
                                                  return models().snapshots(**lf, **total, fuel::distance_km(**info, **total));
                                                })
                    .use({"packs::strategy", "strategy", "model", "dirty_air", "fuel"})
                    .cadence(Live::PerLap));
  // Does not ask whether the session is a race. A missing events table is passed on as an empty
  // optional, not treated as an error.
  out.push_back(NodeDef::make<Stops>("strategy.stops", {"laps", "events"}, [](const Ctx& ctx) -> Result<Stops> {
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  auto ev = ctx.need<std::optional<events::Events>>("events");
                  if (!ev) return std::unexpected(ev.error());
                  return st::stops(**lf, **ev);
                })
                    .use({"packs::strategy", "strategy"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make_cached<std::optional<Hindsight>>(
                    "strategy.hindsight", {"laps", "fuel", "is_race"},
                    [](const Ctx& ctx) -> Result<std::optional<Hindsight>> {
                      auto is = race(ctx);
                      if (!is) return std::unexpected(is.error());
                      // An empty optional means no race, which differs from a Hindsight whose
                      // central fit is empty. The regret node has to handle both.
                      if (!*is) return std::optional<Hindsight>();
                      auto lf = ctx.need<laps::Laps>("laps");
                      if (!lf) return std::unexpected(lf.error());
                      auto f = ctx.need<fuel::Calibration>("fuel");
                      if (!f) return std::unexpected(f.error());
                      auto h = hindsight(**lf, (*f)->s_per_lap, (*f)->sd);
                      if (!h) return std::unexpected(h.error());
                      return std::optional<Hindsight>(std::move(*h));
                    })
                    .use({"packs::strategy", "strategy", "model", "dirty_air", "lapack"}));
  out.push_back(NodeDef::make<grid::Owned>("strategy.pressure", {"laps", "is_race"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto is = race(ctx);
                  if (!is) return std::unexpected(is.error());
                  if (!*is) return grid::Owned{};
                  auto lf = ctx.need<laps::Laps>("laps");
                  if (!lf) return std::unexpected(lf.error());
                  return pressure_rows(**lf);
                })
                    .use({"packs::strategy", "strategy"})
                    .cadence(Live::PerLap));
  // Needs no race check of its own: outside a race the snapshots are empty, so per_lap has no
  // tasks and returns an empty table.
  out.push_back(NodeDef::make_cached<grid::Owned>("strategy.catch", {"laps", "strategy.snapshots"},
                                                  [](const Ctx& ctx) -> Result<grid::Owned> {
                                                    auto lf = ctx.need<laps::Laps>("laps");
                                                    if (!lf) return std::unexpected(lf.error());
                                                    auto s = ctx.need<Snapshots>("strategy.snapshots");
                                                    if (!s) return std::unexpected(s.error());
                                                    return catch_rows(**lf, **s);
                                                  })
                    .use({"packs::strategy", "strategy", "pymath"})
                    .cadence(Live::PerLap));
  // As with the catch rows, empty snapshots outside a race lead to an empty table, whatever stops
  // were found.
  out.push_back(NodeDef::make_cached<grid::Owned>("strategy.undercut", {"laps", "strategy.snapshots", "strategy.stops"},
                                                  [](const Ctx& ctx) -> Result<grid::Owned> {
                                                    auto stops = ctx.need<Stops>("strategy.stops");
                                                    if (!stops) return std::unexpected(stops.error());
                                                    auto lf = ctx.need<laps::Laps>("laps");
                                                    if (!lf) return std::unexpected(lf.error());
                                                    auto s = ctx.need<Snapshots>("strategy.snapshots");
                                                    if (!s) return std::unexpected(s.error());
                                                    return undercut_rows(**lf, **s, **stops);
                                                  })
                    .use({"packs::strategy", "strategy", "pymath"})
                    .cadence(Live::PerLap));
  out.push_back(NodeDef::make<Regret>("strategy.regret", {"laps", "strategy.hindsight", "strategy.stops"},
                                      [](const Ctx& ctx) -> Result<Regret> {
                                        auto h = ctx.need<std::optional<Hindsight>>("strategy.hindsight");
                                        if (!h) return std::unexpected(h.error());
                                        // The order of the tests matters: the outer optional must
                                        // hold a value before its snap can be read. Without a
                                        // central fit the node returns a default Regret and never
                                        // asks for laps or stops.
                                        if (!**h || !(**h)->snap) return Regret{};
                                        auto lf = ctx.need<laps::Laps>("laps");
                                        if (!lf) return std::unexpected(lf.error());
                                        auto stops = ctx.need<Stops>("strategy.stops");
                                        if (!stops) return std::unexpected(stops.error());
                                        return regret(**lf, **h, **stops);
                                      })
                    .use({"packs::strategy", "strategy", "nprand", "lapack"}));
  // Brings the two per-driver results together, so it waits for both pressure and regret.
  out.push_back(NodeDef::make<grid::Owned>("strategy.driver_cols", {"strategy.pressure", "strategy.regret"},
                                           [](const Ctx& ctx) -> Result<grid::Owned> {
                                             auto p = ctx.need<grid::Owned>("strategy.pressure");
                                             if (!p) return std::unexpected(p.error());
                                             auto r = ctx.need<Regret>("strategy.regret");
                                             if (!r) return std::unexpected(r.error());
                                             return driver_cols(**p, **r);
                                           })
                    .use({"packs::strategy"}));
  out.push_back(NodeDef::make<grid::Owned>("strategy.stint_cols", {"strategy.regret"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto r = ctx.need<Regret>("strategy.regret");
                  if (!r) return std::unexpected(r.error());
                  // Hands out the stint rows already held in the Regret; nothing is computed
                  // again.
                  return (*r)->stints;
                }).use({"packs::strategy"}));
  out.push_back(NodeDef::make<grid::Owned>("strategy.session", {"strategy.regret"}, [](const Ctx& ctx)
                                               -> Result<grid::Owned> {
                  auto r = ctx.need<Regret>("strategy.regret");
                  if (!r) return std::unexpected(r.error());
                  // The session part is wrapped by session_owned to become a table like the other
                  // nodes' values. A default Regret passes through here in the same way.
                  return grid::session_owned((*r)->session);
                }).use({"packs::strategy"}));
  return out;
}

}  // namespace kvt::packs::strategy
