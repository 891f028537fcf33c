// True Pace (the median fuel-corrected clean lap) with a seeded bootstrap of its error, the
// stints' degradation on the stint model, and the pace columns of every lap.
#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "models/stint_se.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "numerics/pymath_random.h"
#include "packs/core.h"
#include "packs/pace.h"

namespace kvt::packs::pace {

namespace {

using grid::K;
using grid::Row;
using pq::Cell;
using DLap = std::pair<std::string, int64_t>;

// About 1.2533, the factor by which the standard error of a normal sample's median exceeds that of
// its mean. With sigma 0.4 over 16 laps, median_se gives 1.2533 * 0.4 / 4, about 0.125.
const double SQRT_HALF_PI = std::sqrt(M_PI / 2.0);

// A missing value becomes an empty cell, never 0. Rounding belongs here, at the output, so the
// calculations before it keep full precision.
Cell cell(const std::optional<double>& v, int decimals) { return v ? Cell(py::round(*v, decimals)) : Cell(); }

// (driver, lap) -> the fit's residual, a later row winning; empty without a fit.
using Residuals = std::unordered_map<DLap, std::optional<double>, stint_se::KeyHash>;
Residuals residuals(const std::optional<model::Fit>& fit) {
  Residuals out;
  if (fit) {
    out.reserve(fit->laps.size());
    for (const auto& p : fit->laps) out[{p.driver, p.lap}] = p.residual_s;
  }
  return out;
}

// Keyed rows by (driver, lap) in lap-fact order, a repeated key replacing its row in place.
class LapRows {
 public:
  explicit LapRows(size_t n) {
    pos_.reserve(n);
    rows_.reserve(n);
  }
  // The returned reference points into rows_, so fill the row before asking for the next one: a
  // fresh key beyond the reserved count would move the storage. A repeated key keeps its position
  // but starts again from an empty row.
  Row& at(const std::string& driver, int64_t lap) {
    // rows_.size() is read before the push, so a fresh key stores the index its row is about to
    // take; a repeated key leaves the stored index alone.
    auto [it, fresh] = pos_.try_emplace({driver, lap}, rows_.size());
    if (fresh) rows_.push_back({{K::of(driver), K::of(lap)}, Row{}});
    else rows_[it->second].second = Row{};
    return rows_[it->second].second;
  }
  // Callable on an rvalue only, because it moves the keys and rows out. The keys are unique by
  // now, so each row is simply appended.
  grid::Owned owned() && {
    grid::Owned out;
    out.reserve(rows_.size());
    for (auto& [k, r] : rows_) out.append(std::move(k), std::move(r));
    return out;
  }

 private:
  std::unordered_map<DLap, size_t, stint_se::KeyHash> pos_;
  std::vector<std::pair<grid::Key, Row>> rows_;
};

// py::median of a scratch buffer, reordered in place: the middle order statistics are the
// sorted list's, so the bits are the same without sorting the whole replay.
double median_in_place(std::vector<double>& v) {
  // The buffer must hold at least one value, since v[h] is read without a check.
  const size_t n = v.size(), h = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  if (n % 2 == 1) return v[h];
  // After nth_element nothing before h is greater than v[h], so the lower middle value is the
  // largest of the front part. For {4, 1, 3, 2}, h is 2, v[2] becomes 3, the front's maximum is 2
  // and the median is 2.5.
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
  return (lo + v[h]) / 2;
}

// The standard normals of BOOT replays of n values from random.Random(n), in draw order, each
// as gauss(0.0, 1.0) gives it: z, or +0.0 for -0.0. A replay value signal + (0.0 + z·sigma)
// is the same with either zero, so drivers with the same count of laps (the same seed) share
// one stream at their own sigma.
std::vector<double> normals(int64_t seed, size_t n) {
  pymath::Random rng(seed);
  std::vector<double> z(static_cast<size_t>(BOOT) * n);
  for (double& v : z) v = rng.gauss(0.0, 1.0);
  return z;
}

// median_boot on a driver's stream of normals (BOOT × signal.size() of them).
std::pair<std::optional<double>, double> boot_of(std::span<const double> signal, double sigma,
                                                 std::span<const double> z) {
  // z is read without a bounds check, n values per replay. Replay b uses z[b * n] up to z[b * n +
  // n - 1], which is the order in which normals() drew them.
  const size_t n = signal.size();
  std::vector<double> meds(static_cast<size_t>(BOOT)), replay(n);
  const double* draw = z.data();
  for (int64_t b = 0; b < BOOT; ++b) {
    for (size_t i = 0; i < n; ++i) replay[i] = signal[i] + (0.0 + draw[i] * sigma);
    draw += n;
    meds[static_cast<size_t>(b)] = median_in_place(replay);
  }
  // First the spread of the replayed medians, then their bias: how far their mean lies from the
  // median of the noise-free signal. A signal median of 90.00 with replays averaging 90.02 gives a
  // shift of 0.02.
  return {pymath::pstdev(meds), pymath::fmean(meds) - py::median(signal).value_or(0.0)};
}

// With a sigma of 0 every replay would repeat the signal, so that case goes to median_se, as do a
// missing sigma and too few laps.
bool boots(std::span<const double> xs, std::optional<double> sigma) {
  return sigma && *sigma != 0 && static_cast<int64_t>(xs.size()) >= MIN_CLEAN;
}

}  // namespace

std::optional<double> median_se(std::span<const double> xs, std::optional<double> sigma) {
  if (static_cast<int64_t>(xs.size()) < MIN_CLEAN) return std::nullopt;
  double s;
  if (sigma) {
    s = *sigma;
  } else {
    // Without a sigma the spread comes from the median absolute deviation, which 1.4826 scales to
    // a standard deviation for normal data. For 90.0, 90.2 and 90.5 the deviations are 0.2, 0 and
    // 0.3, their median is 0.2 and s is about 0.297.
    const double m = *py::median(xs);
    std::vector<double> dev;
    dev.reserve(xs.size());
    for (double x : xs) dev.push_back(std::fabs(x - m));
    s = 1.4826 * *py::median(dev);
  }
  return SQRT_HALF_PI * s / std::sqrt(static_cast<double>(xs.size()));
}

// Where the bootstrap does not apply, the closed formula stands in and the shift is 0. The result
// depends only on the arguments, since the generator is seeded from seed on each call.
std::pair<std::optional<double>, double> median_boot(std::span<const double> xs, std::span<const double> signal,
                                                      std::optional<double> sigma, int64_t seed) {
  if (!boots(xs, sigma)) return {median_se(xs, sigma), 0.0};
  return boot_of(signal, *sigma, normals(seed, signal.size()));
}

// Works in three passes: each driver's pace and error, then the fastest pace, then the gaps to it.
// Every driver gets an entry in group order, even one without a pace.
std::vector<PaceValue> true_pace_values(const laps::Laps& laps, const fuel::Calibration& fuel, const Consistency& c,
                                        const std::optional<model::Fit>& fit) {
  const double f = fuel.s_per_lap;
  const auto resid = residuals(fit);
  struct Drv {
    std::string driver;
    std::optional<double> p, se;
    double shift = 0.0;
    std::vector<std::pair<double, int64_t>> tl;  // (lap time, lap)
  };
  std::vector<Drv> ds;
  std::map<size_t, std::vector<double>> streams;  // lap count (the seed) -> its normals
  const core::ByDriver groups = core::by_driver(laps);
  for (const auto& [driver, ls] : groups.entries()) {
    Drv d;
    d.driver = driver;
    std::vector<double> fc;
    int64_t clean = 0;
    for (const auto* l : ls) {
      if (!l->clean) continue;
      // Counts clean laps, timed or not, so a driver can pass this threshold with fewer usable
      // times; boots() therefore checks the number of times again.
      ++clean;
      if (auto v = fuel_corrected_of(l->lap_time, f, l->lap)) fc.push_back(*v);
      // The raw time is kept with its lap number so that pace_at can redo the correction at
      // another fuel rate.
      if (l->lap_time && *l->lap_time != 0) d.tl.emplace_back(*l->lap_time, l->lap);
    }
    if (clean >= MIN_CLEAN) d.p = median3(fc);
    if (d.p && *d.p != 0) {
      std::vector<double> xs, signal;
      for (const auto& [t, lap] : d.tl) {
        const double x = t + f * static_cast<double>(lap);
        xs.push_back(x);
        auto it = resid.find({driver, lap});
        // Taking the residual off leaves the fitted part of the lap, to which the replays add
        // fresh noise. A lap of 91.3 with residual 0.2 enters as 91.1; a lap without a residual
        // enters unchanged.
        signal.push_back(it != resid.end() && it->second && *it->second != 0 ? x - *it->second : x);
      }
      std::optional<double> sigma;
      if (const auto* e = c.get(driver)) sigma = e->first;
      if (!boots(xs, sigma)) {
        d.se = median_se(xs, sigma);
      } else {
        auto [it, fresh] = streams.try_emplace(xs.size());
        // Seed and length are both the lap count, so the stream is drawn once per count and reused
        // by later drivers with that count.
        if (fresh) it->second = normals(static_cast<int64_t>(xs.size()), xs.size());
        std::tie(d.se, d.shift) = boot_of(signal, *sigma, it->second);
      }
    }
    ds.push_back(std::move(d));
  }
  // The driver's median at a trial fuel rate, NaN when there are no timed laps.
  auto pace_at = [](const Drv& d, double ff) {
    std::vector<double> v;
    v.reserve(d.tl.size());
    for (const auto& [t, lap] : d.tl) v.push_back(t + ff * static_cast<double>(lap));
    return py::median(v).value_or(std::nan(""));
  };
  std::optional<double> best;
  for (const auto& d : ds)
    if (d.p && *d.p != 0) best = best ? py::min(*best, *d.p) : *d.p;
  // The first driver in group order whose pace equals the best is the reference. The exact
  // comparison holds because best is a copy of one of these values, and the pointer stays valid
  // because ds no longer grows.
  const Drv* bn = nullptr;
  for (const auto& d : ds)
    if (best && d.p && *d.p == *best) {
      bn = &d;
      break;
    }

  std::vector<PaceValue> out;
  out.reserve(ds.size());
  for (const auto& d : ds) {
    std::optional<double> gap, gap_se;
    if (d.p && *d.p != 0 && best) gap = *d.p - *best;
    if (d.p && bn == &d) {
      gap_se = 0.0;
    } else if (d.p && bn && d.se && bn->se) {
      auto g = [&](double ff) { return pace_at(d, ff) - pace_at(*bn, ff); };
      // Half the change in the gap as the fuel rate moves one sd either way. If the two medians
      // fall on laps 40 and 30 at both rates, an sd of 0.01 adds 10 * 0.02 / 2 = 0.1 s.
      const double ft = std::fabs(g(f + fuel.sd) - g(f - fuel.sd)) / 2.0;
      const double a = *d.se, b = *bn->se, s = d.shift - bn->shift;
      // Both pace errors, the difference in bootstrap bias and the fuel term combine as a root sum
      // of squares; 0.03 and 0.04 with the others at 0 give 0.05.
      gap_se = std::sqrt(a * a + b * b + s * s + ft * ft);
    }
    out.push_back({d.driver, d.p, gap, d.se, gap_se});
  }
  return out;
}

grid::Owned true_pace(const laps::Laps& laps, const fuel::Calibration& fuel, const Consistency& c,
                      const std::optional<model::Fit>& fit) {
  grid::Owned out;
  for (auto& v : true_pace_values(laps, fuel, c, fit)) {
    Row r;
    // Not rounded here, unlike the other columns. lap_pace reads this cell back by its column
    // name.
    r.append("true_pace_s", Cell(v.pace));
    r.append("true_pace_gap_s", cell(v.gap, 3));
    r.append("true_pace_se", cell(v.se, 3));
    r.append("true_pace_gap_se", cell(v.gap_se, 3));
    out.append({K::of(std::move(v.driver))}, std::move(r));
  }
  return out;
}

grid::Owned deg(const laps::Laps& laps, const std::optional<model::Fit>& fit, const fuel::Calibration& fuel) {
  std::map<model::SKey, const model::StintFit*> stints;
  stint_se::SlopeSes ses;
  if (fit) {
    for (const auto& s : fit->stints) stints[{s.driver, s.stint}] = &s;
    ses = stint_se::slope_ses(*fit, laps);
  }
  grid::Owned out;
  const core::ByDriver groups = core::by_driver(laps);
  for (const auto& [driver, ls] : groups.entries()) {
    std::map<int64_t, std::vector<double>> fc;  // stint -> its clean laps' fuel-corrected times
    for (const auto* l : ls) {
      if (!l->stint) continue;
      // The entry is created before the clean check, so a stint without one clean lap still gets a
      // row.
      auto& v = fc[*l->stint];
      if (l->clean)
        if (auto x = fuel_corrected_of(l->lap_time, fuel.s_per_lap, l->lap)) v.push_back(*x);
    }
    for (const auto& [stint, xs] : fc) {
      Row r;
      r.reserve(5);
      r.append("median_s", Cell(median3(xs)));
      auto it = stints.find({driver, stint});
      if (it == stints.end()) {
        // Without a fitted stint the columns are still written, empty, so every row has the same
        // shape.
        for (const char* name : {"deg_s_per_lap", "deg_se", "deg_abs_se", "deg_pooled"}) r.append(name, Cell());
      } else {
        std::optional<double> se;
        if (auto s = ses.find({driver, stint}); s != ses.end()) se = s->second;
        r.append("deg_s_per_lap", Cell(py::round(it->second->deg_s_per_lap, 4)));
        r.append("deg_se", cell(se, 4));
        // Adds the fuel rate's uncertainty to the slope's own error, from the unrounded values:
        // 0.03 and 0.04 give 0.05.
        r.append("deg_abs_se", se ? Cell(py::round(pymath::hypot2(*se, fuel.sd), 4)) : Cell());
        r.append("deg_pooled", Cell(it->second->pooled));
      }
      out.append({K::of(driver), K::of(stint)}, std::move(r));
    }
  }
  return out;
}

grid::Owned lap_pace(const laps::Laps& laps, const Fc& fc, const grid::Owned& pace,
                     const std::optional<model::Fit>& fit) {
  // Keyed by lap alone, so all drivers share one field effect on a given lap.
  std::unordered_map<int64_t, double> effect;
  if (fit)
    for (const auto& e : fit->lap_effects) effect[e.lap] = e.g_s;
  const auto resid = residuals(fit);
  std::unordered_map<std::string, std::optional<double>> tp;
  for (const auto& [key, row] : pace.entries()) {
    if (key.size() != 1 || !std::holds_alternative<std::string>(key[0].value)) continue;
    const Cell* c = row.get("true_pace_s");
    std::optional<double> v;
    if (c && c->kind() == Cell::Kind::Float) v = std::get<double>(c->value());
    tp[std::get<std::string>(key[0].value)] = v;
  }
  LapRows rows(laps.size());
  for (const auto& l : laps) {
    std::optional<double> x;
    if (auto it = fc.find({l.driver, l.lap}); it != fc.end()) x = it->second;
    std::optional<double> delta;
    // Positive when the lap was slower than the driver's True Pace: 91.2 against 90.8 gives 0.4. A
    // 0 on either side counts as missing.
    if (auto it = tp.find(l.driver); x && *x != 0 && it != tp.end() && it->second && *it->second != 0)
      delta = *x - *it->second;
    std::optional<double> g, res;
    if (auto it = effect.find(l.lap); it != effect.end()) g = it->second;
    if (auto it = resid.find({l.driver, l.lap}); it != resid.end()) res = it->second;
    Row& r = rows.at(l.driver, l.lap);
    r.reserve(4);
    r.append("fuel_corrected_s", Cell(x));
    r.append("delta_pace_s", cell(delta, 3));
    r.append("field_effect_s", cell(g, 3));
    r.append("residual_s", cell(res, 3));
  }
  return std::move(rows).owned();
}

}  // namespace kvt::packs::pace
