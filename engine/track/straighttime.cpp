// The time on straights: clear-air passes against each straight's reference, scaled to the full
// set of straights per lap, with a within-car slope of time on start speed moving every pass to
// the field's reference exit speed.
#include "track/straighttime.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "track/corners_signature.h"
#include "track/minisectors.h"

namespace kvt::straighttime {

namespace {

// (driver, lap) and (driver, straight) as lookup keys.
struct PairHash {
  // The integer's hash is multiplied by a large odd constant before the XOR, so neighbouring lap
  // or straight numbers differ in high bits too, even where the library hashes an integer to
  // itself.
  size_t operator()(const std::pair<std::string, int64_t>& k) const {
    return std::hash<std::string>{}(k.first) ^ (std::hash<int64_t>{}(k.second) * 0x9e3779b97f4a7c15ULL);
  }
};

// One value per key, keys in order of first appearance; the map only finds a key's slot.
template <class Key, class V, class Hash = std::hash<Key>>
struct Slots {
  std::vector<std::pair<Key, V>> list;
  // Holds positions rather than pointers, because growing the list may move its elements.
  std::unordered_map<Key, size_t, Hash> at;

  // The slot offered to the map is the list's size before the append, so it is the new element's
  // position. The returned reference holds only until a new key is added.
  V& of(const Key& k) {
    auto [it, fresh] = at.emplace(k, list.size());
    if (fresh) list.emplace_back(k, V{});
    return list[it->second].second;
  }
  // Unlike of, this never creates an entry; an unknown key gives null.
  const V* find(const Key& k) const {
    auto it = at.find(k);
    return it == at.end() ? nullptr : &list[it->second].second;
  }
};
template <class Key, class Item, class Hash = std::hash<Key>>
using Groups = Slots<Key, std::vector<Item>, Hash>;

// A straight's reference: the median car's time and start speed, and the slope through it.
struct Reference {
  double rf = 0.0;
  double vref = 0.0;
  double b = 0.0;
  double e = 0.0;
};

// One pass that survived the filters.
struct Pass {
  // Points into the span passed to estimate, which must outlive the passes.
  const corners::SMeas* m;
  double t;
  double v;
};

// A (driver, lap) entry: per pass its reference, its delta and its adjusted delta.
struct LapEntry {
  std::vector<double> refs, deltas, adjusted;
};

// Needs at least one value, since it divides by the count. Groups meet this because one is created
// only together with its first item.
double mean_of(std::span<const double> xs) { return py::pl_kahan(xs) / static_cast<double>(xs.size()); }

}  // namespace

std::optional<double> pl_std(std::span<const double> xs) {
  if (xs.size() < 2) return std::nullopt;
  const double n = static_cast<double>(xs.size());
  const double mean = py::pl_sum(xs) / n;
  std::vector<double> sq;
  sq.reserve(xs.size());
  for (double x : xs) sq.push_back((x - mean) * (x - mean));
  return std::sqrt(py::pl_sum(sq) / (n - 1.0));
}

// Subtracts each car's own means from its times and speeds, so differences between cars cannot
// leak into the slope, then fits a line through the origin to all cars together. The string views
// used as keys refer to the drivers inside rows.
std::pair<double, double> slope(std::span<const SlopeRow> rows) {
  std::unordered_map<std::string_view, int64_t> count;
  for (const SlopeRow& r : rows) ++count[r.driver];
  std::vector<const SlopeRow*> kept;
  for (const SlopeRow& r : rows)
    if (count[r.driver] >= MIN_SLOPE_LAPS) kept.push_back(&r);

  Groups<std::string_view, size_t> by_driver;
  for (size_t i = 0; i < kept.size(); ++i) by_driver.of(kept[i]->driver).push_back(i);
  std::unordered_map<std::string_view, std::pair<double, double>> means;
  for (const auto& [driver, idx] : by_driver.list) {
    std::vector<double> ts, vs;
    for (size_t i : idx) {
      ts.push_back(kept[i]->time_s);
      vs.push_back(kept[i]->v0_kmh);
    }
    means[driver] = {mean_of(ts), mean_of(vs)};
  }
  std::vector<double> dt(kept.size()), dv(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto& [mt, mv] = means[kept[i]->driver];
    dt[i] = kept[i]->time_s - mt;
    dv[i] = kept[i]->v0_kmh - mv;
  }

  std::vector<size_t> fit(kept.size());
  for (size_t i = 0; i < fit.size(); ++i) fit[i] = i;
  double b = 0.0, sxx = 0.0;
  std::vector<double> r(kept.size());
  std::vector<double> terms;
  // The first round fits all kept passes, the second only those within three robust deviations of
  // the first line.
  for (int round = 0; round < 2; ++round) {
    terms.clear();
    for (size_t i : fit) terms.push_back(dv[i] * dv[i]);
    sxx = py::pl_sum(terms);
    // Guards the division by sxx, and also ensures that the medians below never see an empty list.
    if (sxx <= 0.0 || fit.size() < 10) return {0.0, 0.0};
    terms.clear();
    for (size_t i : fit) terms.push_back(dt[i] * dv[i]);
    b = py::pl_sum(terms) / sxx;
    // Residuals are taken for all kept passes, not just the fitted ones, so a pass dropped in the
    // first round can return after the second.
    for (size_t i = 0; i < kept.size(); ++i) r[i] = dt[i] - b * dv[i];
    const double centre = *py::pl_median(r);
    std::vector<double> dev;
    dev.reserve(r.size());
    for (double x : r) dev.push_back(std::fabs(x - centre));
    // The factor 1.4826 turns a median absolute deviation into a standard deviation for normally
    // distributed residuals.
    double s = 1.4826 * *py::pl_median(dev);
    // If more than half of the residuals coincide, the median deviation is zero and the band below
    // would have no width, so the ordinary deviation takes over.
    if (s == 0.0) s = pl_std(r).value_or(std::nan(""));
    fit.clear();
    for (size_t i = 0; i < kept.size(); ++i)
      if (std::fabs(r[i]) <= 3.0 * s) fit.push_back(i);
  }

  std::unordered_set<std::string_view> cars;
  terms.clear();
  for (size_t i : fit) {
    cars.insert(kept[i]->driver);
    const double e = dt[i] - b * dv[i];
    terms.push_back(e * e);
  }
  const auto size = static_cast<int64_t>(fit.size());
  // One degree of freedom goes to each car's mean and one to the slope: 20 passes from 4 cars
  // leave 15. The floor of 1 keeps the divisor positive.
  const auto dof = std::max<int64_t>(size - static_cast<int64_t>(cars.size()) - 1, 1);
  const double s2 = py::pl_sum(terms) / static_cast<double>(dof);
  return {b, std::sqrt(s2 / sxx)};
}

Estimate estimate(std::span<const corners::SMeas> smeas, const laps::Laps& laps, std::optional<bool> quali) {
  Estimate out;
  const bool q = quali.value_or(minisectors::is_quali(laps));
  if (smeas.empty()) return out;
  const minisectors::LapSet clear = minisectors::clear_air(laps, q, std::nullopt);

  // An absent gap to the car ahead is clear road; exactly TOW_S is not a tow.
  std::vector<Pass> passes;
  for (const corners::SMeas& m : smeas) {
    if (!m.time_s || !m.v0_kmh) continue;
    // The negated comparison also drops a pass whose gap is NaN.
    if (m.ahead_s && !(*m.ahead_s >= TOW_S)) continue;
    if (!clear.count({m.driver, m.lap})) continue;
    passes.push_back({&m, *m.time_s, *m.v0_kmh});
  }
  if (passes.empty()) return out;

  auto centre = [q](std::span<const double> xs) { return q ? pymath::fmean(xs) : *py::median(xs); };
  const size_t min_passes = static_cast<size_t>(q ? MIN_LAPS_Q : MIN_LAPS);

  // The ordered map fixes the sequence in which straights are summed later. The stored pointers
  // stay valid because passes no longer grows.
  std::map<int64_t, std::vector<const Pass*>> by_straight;
  for (const Pass& p : passes) by_straight[p.m->straight].push_back(&p);
  std::map<int64_t, Reference> refs;
  for (const auto& [straight, list] : by_straight) {
    Groups<std::string_view, const Pass*> by_driver;
    for (const Pass* p : list) by_driver.of(p->m->driver).push_back(p);
    std::vector<double> ct, cv;
    for (const auto& [driver, ps] : by_driver.list) {
      // This minimum applies only to the reference; slope gets every pass of the straight and
      // applies its own MIN_SLOPE_LAPS.
      if (ps.size() < min_passes) continue;
      std::vector<double> ts, vs;
      for (const Pass* p : ps) {
        ts.push_back(p->t);
        vs.push_back(p->v);
      }
      ct.push_back(centre(ts));
      cv.push_back(centre(vs));
    }
    if (ct.empty()) continue;
    std::vector<SlopeRow> rows;
    rows.reserve(list.size());
    for (const Pass* p : list) rows.push_back({p->m->driver, p->t, p->v});
    auto [b, e] = slope(rows);
    // The medians run over one centre per car, so a car with many passes weighs no more than the
    // others.
    refs.emplace(straight, Reference{*py::median(ct), *py::median(cv), b, e});
  }
  if (refs.empty()) return out;
  std::vector<double> rfs;
  for (const auto& [straight, ref] : refs) rfs.push_back(ref.rf);
  const double total = py::sum(rfs);

  using DriverKey = std::pair<std::string, int64_t>;
  Slots<DriverKey, LapEntry, PairHash> entries;
  Groups<DriverKey, double, PairHash> offsets;  // (driver, straight) -> v − vref
  for (const Pass& p : passes) {
    auto it = refs.find(p.m->straight);
    if (it == refs.end()) continue;
    const Reference& ref = it->second;
    LapEntry& lap = entries.of({p.m->driver, p.m->lap});
    lap.refs.push_back(ref.rf);
    lap.deltas.push_back(p.t - ref.rf);
    // With b = -0.01, v = 210, vref = 200, t = 10.0 and rf = 10.2, the time becomes 10.1 and the
    // adjusted delta -0.1, against a plain delta of -0.2. The remaining -0.1 is the start speed's
    // share.
    lap.adjusted.push_back((p.t - ref.b * (p.v - ref.vref)) - ref.rf);
    offsets.of({p.m->driver, p.m->straight}).push_back(p.v - ref.vref);
  }

  // Lap values scaled from the straights a lap was measured on up to the full set.
  Groups<std::string, double> time_values, accel_values;
  for (const auto& [key, e] : entries.list) {
    const double r = py::pl_kahan(e.refs);
    // With a total of 40 s, a lap measured on 25 s of reference and 0.5 s faster counts as -0.8 s;
    // one measured on under 20 s is skipped, as scaling would magnify its noise.
    if (!(r >= MIN_SHARE * total)) continue;
    time_values.of(key.first).push_back((total * py::pl_kahan(e.deltas)) / r);
    accel_values.of(key.first).push_back((total * py::pl_kahan(e.adjusted)) / r);
  }
  // The car's mean start-speed offset on a straight; without passes there it is zero and adds
  // nothing to the error below.
  auto dv = [&](const std::string& driver, int64_t straight) {
    const std::vector<double>* list = offsets.find({driver, straight});
    if (!list) return 0.0;
    return py::pl_kahan(*list) / static_cast<double>(list->size());
  };

  Slots<std::string, Columns> result;
  for (const std::string_view k : {std::string_view("time"), std::string_view("accel")}) {
    const auto& values = k == "time" ? time_values.list : accel_values.list;
    corners::EstList est;
    if (q) {
      est = corners::pooled(values, MIN_LAPS_Q);
    } else {
      for (const auto& [driver, vs] : values) {
        if (static_cast<int64_t>(vs.size()) < MIN_LAPS) continue;
        auto [med, se] = corners::med_se(vs);
        est.emplace_back(driver, std::tuple{med, se, static_cast<int64_t>(vs.size())});
      }
    }
    if (est.empty()) continue;
    std::vector<double> levels;
    for (const auto& [driver, e] : est) levels.push_back(std::get<0>(e));
    // Each car counts once whatever its number of laps, and time and acceleration are each centred
    // on their own mean.
    const double mid = pymath::fmean(levels);
    const std::string value_key = "straight_" + std::string(k) + "_s";
    const std::string se_key = "straight_" + std::string(k) + "_se";
    for (const auto& [driver, e] : est) {
      auto [value, se, n] = e;
      if (k == "accel") {
        std::vector<double> parts;
        // The slope's error matters in proportion to how far the car was moved: 0.002 s per km/h
        // at a mean offset of 10 km/h gives 0.02 s.
        for (const auto& [straight, ref] : refs) parts.push_back(py::pow(ref.e * dv(driver, straight), 2.0));
        const double extra = py::sum(parts);
        // Independent errors add in squares, so the acceleration error cannot fall below
        // ACCEL_MODEL_S.
        se = std::sqrt((py::pow(se, 2.0) + extra) + py::pow(ACCEL_MODEL_S, 2.0));
      }
      Columns& cols = result.of(driver);
      cols.set(value_key, value - mid);
      cols.set(se_key, se);
      cols.set("straight_time_laps", static_cast<double>(n));
    }
  }

  out.reserve(result.list.size());
  for (auto& [driver, cols] : result.list) {
    const std::optional<double>* t = cols.get("straight_time_s");
    const std::optional<double>* a = cols.get("straight_accel_s");
    std::optional<double> exit;
    // Needs both columns present and filled. A time of -0.20 and an acceleration of -0.15 leave
    // -0.05 for the exit speed; otherwise the column is set without a value.
    if (t && a && *t && *a) exit = **t - **a;
    cols.set("straight_exit_s", exit);
    out.append(driver, std::move(cols));
  }
  return out;
}

}  // namespace kvt::straighttime
