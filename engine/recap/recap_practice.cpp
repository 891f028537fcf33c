// The practice summary: each driver's laps per compound, best lap, gap and top speed; stints with
// the long runs found in them; each driver's best long run ranked across the field; and the
// practice facts. A time that is not a finite number (a damaged table's) sorts after every finite
// one; nothing here fails.
#include "recap/recap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"

namespace kvt::recap {

namespace {

// Ascending, every non-finite value after every finite one and equal to the others.
bool finite_less(double a, double b) {
  // Plain < with a NaN in the list would break the strict weak ordering that std::stable_sort
  // needs. Here 80.1 against NaN is true, NaN against 80.1 is false, and NaN against infinity is
  // false both ways, so the stable sorts leave such entries in input order.
  const bool fa = std::isfinite(a), fb = std::isfinite(b);
  if (fa && fb) return a < b;
  return fa && !fb;
}

// A stint key read as an integer, 0 when it is not one.
int64_t int_or_0(const json::Value& v) {
  if (v.type() == json::Type::I64) return v.as_i64();
  // An unsigned value above INT64_MAX falls through to 0 instead of wrapping to a negative lap
  // number.
  if (v.type() == json::Type::U64 && v.as_u64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_u64());
  return 0;
}

// One driver's counts while the laps are walked. `best` is borrowed and stays null for a driver
// without a best lap; `top` stays empty when no lap has a speed. The map keeps compounds in text
// order, which the output and the facts inherit.
struct DriverRow {
  std::string n;
  int64_t laps = 0;
  std::map<std::string, int64_t> by_compound;
  const laps::Lap* best = nullptr;
  std::optional<int64_t> top;
};

// A driver's chosen long run. `mean` is read back from the run's object, so it is already rounded
// to three decimals and the ranking agrees with the figures written out.
struct Ranked {
  json::Value run;  // the long run's object, "n_car" and "gap" still to come
  std::string n_car;
  double mean;  // as written
  std::optional<std::string> compound;
};

}  // namespace

// Takes (tyre age, lap time) pairs, drops the times far from the median, then fits the rest. For
// 90.0, 90.2, 90.4, 90.6, 90.8 and 99.0 the median is 90.5 and the band 2.715 s either way, so
// 99.0 goes and five laps remain with mean 90.4.
std::optional<LongRun> long_run(const std::vector<std::pair<int64_t, double>>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::vector<double> times;
  for (const auto& [age, t] : candidates) times.push_back(t);
  // Only this copy of the times is sorted; the candidates keep their order, so each time stays
  // paired with its tyre age.
  std::sort(times.begin(), times.end());
  const size_t mid = times.size() / 2;
  const double m = times.size() % 2 ? times[mid] : (times[mid - 1] + times[mid]) * 0.5;
  LongRun run;
  for (const auto& c : candidates)
    if (std::fabs(c.second - m) <= 0.03 * m) run.laps.push_back(c);
  // Fewer than five laps make no long run. The limit also keeps the k - 1 divisor below well above
  // zero.
  if (run.laps.size() < 5) return std::nullopt;
  const double k = static_cast<double>(run.laps.size());
  std::vector<double> ages, ts;
  for (const auto& [age, t] : run.laps) {
    ages.push_back(static_cast<double>(age));
    ts.push_back(t);
  }
  run.mean = py::sum_seq(ts) / k;
  double ss = 0.0;
  for (double t : ts) {
    const double d = t - run.mean;
    const double sq = d * d;
    ss += sq;
  }
  // The sample deviation, divided by k - 1. For the five times 90.0 to 90.8 in steps of 0.2 the
  // squares add up to 0.4, and the root of 0.4 / 4 is about 0.316.
  run.sd = std::sqrt(ss / (k - 1.0));
  // Least squares of lap time over tyre age. Ages 3 to 7 with those five times give sxx = 10 and
  // sxy = 2, so the slope is 0.2 s per lap of age.
  const double ma = py::sum_seq(ages) / k, mt = run.mean;
  double sxx = 0.0, sxy = 0.0;
  for (size_t i = 0; i < ages.size(); ++i) {
    const double da = ages[i] - ma;
    const double sq = da * da;
    const double cross = da * (ts[i] - mt);
    sxx += sq;
    sxy += cross;
  }
  // When the laps all share one tyre age there is no line to fit: the slope stays unset and is
  // written as null.
  if (sxx > 0) run.slope = sxy / sxx;
  return run;
}

// Best laps are ranked first because the rows take their gaps from the fastest. One pass over the
// drivers then fills the rows, the stint lists and the ranked runs, and the facts rely on the
// sorted order of all three.
Summary practice_part(const Ctx& ctx) {
  const Input& in = ctx.in;

  // 1. Best laps, fastest first.
  std::vector<std::pair<const Drv*, const laps::Lap*>> bests;
  for (const Drv& d : in.drivers)
    if (const laps::Lap* b = ctx.best(d.n)) bests.emplace_back(&d, b);
  std::stable_sort(bests.begin(), bests.end(),
                   [](const auto& a, const auto& b) { return finite_less(*a.second->lap_time, *b.second->lap_time); });
  // The 0.0 is never used for a gap: a row gets one only with a best lap, and then `bests` is not
  // empty.
  const double fastest = bests.empty() ? 0.0 : *bests.front().second->lap_time;

  // 2. Per driver with laps: the row, the stints and their long runs.
  std::vector<DriverRow> rows;
  json::Array runs;
  std::vector<Ranked> ranked;
  for (const Drv& d : in.drivers) {
    const auto mine = ctx.mine(d.n);
    if (mine.empty()) continue;
    DriverRow row{d.n, static_cast<int64_t>(mine.size()), {}, nullptr, std::nullopt};
    for (const laps::Lap* l : mine) {
      // A lap without a compound is counted as "UNKNOWN", so the counts of a row add up to its
      // laps.
      ++row.by_compound[l->compound.value_or("UNKNOWN")];
      if (l->speed_st && (!row.top || *l->speed_st > *row.top)) row.top = l->speed_st;
    }
    // Matched by address, which works because both loops refer to the elements of in.drivers
    // themselves.
    for (const auto& [drv, lap] : bests)
      if (drv == &d) row.best = lap;

    json::Array stints = stints_of(ctx, d.n, 0.0);
    json::Array longs;
    for (const json::Value& st : stints) {
      // Both ends are inclusive: from 4 to 9 admits laps 4, 5, 6, 7, 8 and 9.
      const int64_t from = int_or_0(js::get(st, "from")), to = int_or_0(js::get(st, "to"));
      // Pit-in and pit-out laps, deleted laps and laps without a tyre age stay out, as they would
      // distort the pace or could not be placed on the age axis.
      std::vector<std::pair<int64_t, double>> candidates;
      for (const laps::Lap* l : mine)
        if (l->lap >= from && l->lap <= to && !l->pit_in && !l->pit_out && timed(*l) && l->tyre_age &&
            !ctx.is_deleted(l->driver, l->lap))
          candidates.emplace_back(*l->tyre_age, *l->lap_time);
      auto run = long_run(candidates);
      // The stint is still listed under "stints"; it only gets no entry under "long".
      if (!run) continue;
      json::Array kept;
      for (const auto& [age, t] : run->laps) kept.emplace_back(json::Array{json::Value(age), json::Value(t)});
      json::Object o;
      o.push_back("stint", js::get(st, "n"));
      o.push_back("compound", js::get(st, "compound"));
      o.push_back("laps", json::Value(std::move(kept)));
      o.push_back("mean", py::round(run->mean, 3));
      o.push_back("sd", py::round(run->sd, 3));
      o.push_back("slope", run->slope ? json::Value(py::round(*run->slope, 3)) : json::Value());
      // "n" is the number of laps kept after the median filter, not the length of the stint.
      o.push_back("n", static_cast<int64_t>(run->laps.size()));
      longs.emplace_back(std::move(o));
    }

    // 5. The driver's best long run: the most laps, then the smaller mean, a later run on ties.
    const json::Value* pick = nullptr;
    for (const json::Value& lr : longs) {
      if (!pick) {
        pick = &lr;
        continue;
      }
      const double k = js::get(lr, "n").number(), pk = js::get(*pick, "n").number();
      const double m = js::get(lr, "mean").number(), pm = js::get(*pick, "mean").number();
      // Eight laps at 91.2 beat seven at 90.5. With equal counts the new run wins unless the held
      // one has the smaller mean, so equal means go to the later stint. The means compared are the
      // rounded ones.
      if (k > pk || (k == pk && !finite_less(pm, m))) pick = &lr;
    }
    if (pick) {
      const json::Value& c = js::get(*pick, "compound");
      // `pick` points into `longs`, whose elements are moved into the entry below, so the run is
      // copied out first.
      ranked.push_back({*pick, d.n, js::get(*pick, "mean").number(), c.is_str() ? std::optional(c.as_str()) : std::nullopt});
    }

    json::Object entry;
    entry.push_back("n", d.n);
    entry.push_back("stints", json::Value(std::move(stints)));
    entry.push_back("long", json::Value(std::move(longs)));
    runs.emplace_back(std::move(entry));
    rows.push_back(std::move(row));
  }

  // 4. Driver rows by best lap; a row without one last.
  auto best_key = [](const DriverRow& r) { return r.best ? *r.best->lap_time : std::numeric_limits<double>::max(); };
  // A row without a best lap takes the largest double as its key, behind any real lap time. Rows
  // with equal keys keep the order of in.drivers.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const DriverRow& a, const DriverRow& b) { return finite_less(best_key(a), best_key(b)); });
  json::Array driver_list;
  for (const DriverRow& r : rows) {
    json::Object counts;
    for (const auto& [c, k] : r.by_compound) counts.push_back(c, k);
    json::Object o;
    o.push_back("n", r.n);
    o.push_back("laps", r.laps);
    o.push_back("by_compound", json::Value(std::move(counts)));
    o.push_back("best", r.best ? json::Value(*r.best->lap_time) : json::Value());
    o.push_back("best_lap", r.best ? json::Value(r.best->lap) : json::Value());
    o.push_back("best_compound", r.best ? or_null(r.best->compound) : json::Value());
    o.push_back("best_age", r.best ? or_null(r.best->tyre_age) : json::Value());
    o.push_back("gap", r.best ? json::Value(py::round(*r.best->lap_time - fastest, 3)) : json::Value());
    o.push_back("top_speed", or_null(r.top));
    driver_list.emplace_back(std::move(o));
  }

  // 5. The ranked long runs, by mean.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return finite_less(a.mean, b.mean); });
  json::Array long_list;
  for (Ranked& r : ranked) {
    json::Value copy = r.run;
    copy.obj_mut().push_back("n_car", r.n_car);
    // The gap is taken between rounded means and rounded again to clear the binary residue: 91.512
    // - 91.2 gives 0.312. The first run gets 0.
    copy.obj_mut().push_back("gap", py::round(r.mean - ranked.front().mean, 3));
    long_list.emplace_back(std::move(copy));
  }

  json::Object practice;
  practice.push_back("drivers", json::Value(std::move(driver_list)));
  practice.push_back("runs", json::Value(std::move(runs)));
  practice.push_back("long", json::Value(std::move(long_list)));

  // 6. Facts.
  std::vector<std::string> facts;
  if (bests.size() >= 2) {
    const laps::Lap& a = *bests[0].second;
    const laps::Lap& b = *bests[1].second;
    facts.push_back(fmt::format("Fastest lap: {}, {}{}, {} ahead of {}", driver_ref(bests[0].first->n),
                                lap_time_text(*a.lap_time), a.compound ? ", " + compound_title(*a.compound) : "",
                                seconds_text(*b.lap_time - *a.lap_time), driver_ref(bests[1].first->n)));
  }
  if (!rows.empty()) {
    const DriverRow* most = &rows.front();
    int64_t total = 0;
    for (const DriverRow& r : rows) {
      total += r.laps;
      // Equal counts go to the smaller `n` compared as text, so "16" comes before "4".
      if (r.laps > most->laps || (r.laps == most->laps && r.n < most->n)) most = &r;
    }
    facts.push_back(fmt::format("Most laps: {}, {}", driver_ref(most->n), most->laps));
    if (total >= 1) facts.push_back(fmt::format("Total laps: {}", total));
  }
  {
    // The pointers stay good because `ranked` no longer changes. Each group is filled in ranked
    // order, so its first two entries are the fastest two on that compound.
    std::map<std::string, std::vector<const Ranked*>> groups;
    for (const Ranked& r : ranked)
      if (r.compound) groups[*r.compound].push_back(&r);
    const std::vector<const Ranked*>* group = nullptr;
    std::string compound;
    // The largest group wins, and an equal one replaces it: with three runs each on HARD and SOFT,
    // map order makes it SOFT.
    for (const auto& [c, g] : groups)
      if (!group || g.size() >= group->size()) {
        group = &g;
        compound = c;
      }
    // Six ranked runs overall and three on the compound are required, which also makes the second
    // entry read below exist.
    if (ranked.size() >= 6 && group && group->size() >= 3) {
      const Ranked& first = *(*group)[0];
      const Ranked& second = *(*group)[1];
      facts.push_back(fmt::format("Fastest long run: {}, {}, {}, {}/lap ahead of {}", driver_ref(first.n_car),
                                  lap_time_text(first.mean), compound_title(compound), seconds_text(second.mean - first.mean),
                                  driver_ref(second.n_car)));
    }
  }
  if (rows.size() >= 7) {
    std::map<std::string, int64_t> users;
    // Each row adds one per compound whatever its lap count, so `users` counts drivers, not laps.
    for (const DriverRow& r : rows)
      for (const auto& [c, k] : r.by_compound) ++users[c];
    for (const auto& [c, k] : users)
      if (k >= 1 && k <= 3 && c != "UNKNOWN") facts.push_back(fmt::format("Drivers on {}: {}", compound_title(c), k));
  }
  {
    const DriverRow* top = nullptr;
    // On equal speeds the later row wins, which is the driver with the slower best lap.
    for (const DriverRow& r : rows)
      if (r.top && (!top || *r.top >= *top->top)) top = &r;
    if (top) facts.push_back(fmt::format("Speed trap: {}, {} km/h", driver_ref(top->n), *top->top));
  }
  return {json::Value(std::move(practice)), std::move(facts)};
}

}  // namespace kvt::recap
