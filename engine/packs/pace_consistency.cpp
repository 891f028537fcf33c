// Consistency: each driver's clean residuals around the stint model, cut, corrected for the
// parameters of its stints and for the other cars' noise in the shared field effects, with a
// standard error read at the field-shrunk scale. Every sum follows a fixed order (drivers by
// their first residual, laps in fact order) because the compensated sums are order-exact.
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "models/stint_se.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "packs/core.h"
#include "packs/pace.h"
#include "track/minisectors.h"

namespace kvt::packs::pace {

namespace {

using grid::Ordered;
using model::SKey;

// One clean residual of a driver: its lap, the residual and whether the final fit used it.
struct Res {
  int64_t lap = 0;
  double r = 0.0;
  bool used = false;
};

// A driver's material after the cut.
struct Part {
  // rss is the sum of squares of the kept residuals, scaled up for the cut; w is the divisor that
  // turns it into a variance; nu is the degrees of freedom that set how uncertain that variance
  // is.
  double rss = 0.0, w = 0.0, nu = 0.0;
  std::vector<std::pair<int64_t, int64_t>> laps;  // (lap, cars used on it), m != 0
};

const double SQRT_2PI = std::sqrt(2.0 * M_PI);
const double SQRT_2 = std::sqrt(2.0);

}  // namespace

double cut_inflation(double c) {
  const double phi = std::exp(-(c * c) / 2.0) / SQRT_2PI;
  // erf(c/√2) is the share of a standard normal within ±c.
  const double p = pymath::m_erf(c / SQRT_2);
  const double f = stint_se::trunc_var(c);
  const double kappa = c * 2.0 * phi * (c * c - 1.0) / p / f;
  // k4 is the kurtosis of the normal cut at ±c. For a very wide cut phi goes to 0, p and f to 1,
  // kappa to 0 and k4 to 3, so the factor becomes (3 - 1) / 2 = 1, no inflation.
  const double k4 = (3.0 * p - 2.0 * phi * (py::pow(c, 3.0) + 3.0 * c)) / p / (f * f);
  return (k4 - 1.0 + 2.0 * kappa + 1.36 * (kappa * kappa)) / 2.0;
}

Ordered<std::string, double> shrunk_scale(const Ordered<std::string, double>& est,
                                          const Ordered<std::string, double>& rel2) {
  const size_t k = est.size();
  if (k < 3) return est;
  std::vector<double> y, w, r2;
  // Each estimate must be above 0 for its logarithm, and rel2 must hold a non-zero entry for the
  // same driver. On the log scale a squared relative error serves as the variance.
  for (const auto& [d, e] : est.entries()) {
    y.push_back(std::log(e));
    r2.push_back(*rel2.get(d));
    w.push_back(1.0 / r2.back());
  }
  std::vector<double> t(k);
  const double sw = py::sum(w);
  for (size_t i = 0; i < k; ++i) t[i] = w[i] * y[i];
  double mu = py::sum(t) / sw;
  for (size_t i = 0; i < k; ++i) {
    const double dy = y[i] - mu;
    t[i] = w[i] * (dy * dy);
  }
  const double q = py::sum(t);
  for (size_t i = 0; i < k; ++i) t[i] = w[i] * w[i];
  const double c = sw - py::sum(t) / sw;
  // q is about k - 1 when errors alone explain the spread; only the excess counts as real. Three
  // drivers with r2 = 0.01 have w = 100, sw = 300 and c = 300 - 100 = 200; q = 6 then gives tau2 =
  // 4 / 200 = 0.02.
  const double tau2 = py::max(0.0, (q - static_cast<double>(k - 1)) / c);
  std::vector<double> wr(k);
  for (size_t i = 0; i < k; ++i) {
    wr[i] = 1.0 / (r2[i] + tau2);
    t[i] = wr[i] * y[i];
  }
  mu = py::sum(t) / py::sum(wr);
  Ordered<std::string, double> out;
  out.reserve(k);
  size_t i = 0;
  for (const auto& [d, e] : est.entries()) {
    // With tau2 = 0.02 and r2 = 0.01 a driver keeps 0.02 / 0.03, two thirds, of its log distance
    // from mu. With tau2 = 0 all land on exp(mu).
    out.append(d, std::exp(mu + tau2 / (tau2 + r2[i]) * (y[i] - mu)));
    ++i;
  }
  return out;
}

Consistency consistency(const laps::Laps& laps, const std::optional<model::Fit>& fit) {
  Consistency out;
  const core::ByDriver groups = core::by_driver(laps);
  out.reserve(groups.size());
  // Every driver starts at none, and the early exits below simply leave it so.
  for (const auto& [d, ls] : groups.entries()) out.append(d, {std::nullopt, std::nullopt});
  if (!fit) return out;

  std::map<std::string, int64_t> k_own;
  std::unordered_set<SKey, stint_se::KeyHash> fitted;
  for (const auto& s : fit->stints) {
    // A pooled stint costs its driver one parameter, another stint two: one pooled and two others
    // make 5.
    k_own[s.driver] += s.pooled ? 1 : 2;
    fitted.insert({s.driver, s.stint});
  }
  std::unordered_map<SKey, const model::LapPred*, stint_se::KeyHash> row;  // a later row wins
  row.reserve(fit->laps.size());
  for (const auto& p : fit->laps) row[{p.driver, p.lap}] = &p;
  std::unordered_map<int64_t, std::vector<std::string>> cars;
  {
    std::unordered_set<SKey, stint_se::KeyHash> seen;
    seen.reserve(fit->laps.size());
    for (const auto& p : fit->laps) {
      // A repeated (driver, lap) counts as one car, in the place of its first row but with the
      // used flag of its last.
      if (!seen.insert({p.driver, p.lap}).second) continue;
      const model::LapPred* last = row.at({p.driver, p.lap});
      if (last->used) cars[p.lap].push_back(p.driver);
    }
  }

  std::vector<std::pair<std::string, std::vector<Res>>> res;  // drivers by their first residual
  std::unordered_map<std::string, size_t> res_at;
  for (const auto& l : laps) {
    if (!l.clean || !l.stint) continue;
    auto it = row.find({l.driver, l.lap});
    if (it == row.end() || !it->second->residual_s || !fitted.contains({l.driver, *l.stint})) continue;
    auto [pos, fresh] = res_at.try_emplace(l.driver, res.size());
    if (fresh) res.emplace_back(l.driver, std::vector<Res>{});
    res[pos->second].second.push_back({l.lap, *it->second->residual_s, it->second->used});
  }

  const double k2 = stint_se::trunc_var(CUT_SD);
  const double infl = cut_inflation(CUT_SD);
  auto cars_on = [&](int64_t lap) -> int64_t {
    auto it = cars.find(lap);
    return it == cars.end() ? 0 : static_cast<int64_t>(it->second.size());
  };

  Ordered<std::string, Part> parts;
  std::vector<double> tmp;
  for (const auto& [d, e] : res) {
    if (static_cast<int64_t>(e.size()) < MIN_CLEAN) continue;
    std::vector<double> xs;
    for (const auto& x : e) xs.push_back(x.r);
    const double m0 = *py::median(xs);
    std::vector<double> dev;
    for (double x : xs) dev.push_back(std::fabs(x - m0));
    const double mad = *py::median(dev);
    const double g = minisectors::mad_factor(xs.size());
    // 1.4826 turns a MAD into a normal standard deviation. With g = 1 and a MAD of 0.1 s the cut
    // is 3.5 × 0.14826 ≈ 0.519 s. The floor keeps equal residuals, whose MAD is 0, from giving a
    // zero cut.
    const double cut = CUT_SD * py::max(g * 1.4826 * mad, model::TIMING_RES_S);
    const int64_t own = k_own.contains(d) ? k_own.at(d) : 0;
    std::vector<double> wt, inv, sq;
    Part part;
    int64_t kept = 0;
    for (const auto& x : e) {
      // The cut is taken around 0, not around the median m0, which serves the scale only. The
      // negated test also drops a NaN.
      if (!(std::fabs(x.r) <= cut)) continue;
      ++kept;
      const int64_t m = cars_on(x.lap);
      if (x.used) {
        // A used lap's car is itself in cars, so m is at least 1. It shares in its own lap's field
        // effect: with m = 4 it keeps a = 0.75 of its noise, weight 0.5625, and costs 0.25 degrees
        // of freedom.
        const double a = 1.0 - 1.0 / static_cast<double>(m);
        wt.push_back(a * a);
        inv.push_back(1.0 / static_cast<double>(m));
      } else {
        wt.push_back(1.0);
      }
      sq.push_back(x.r * x.r);
      if (m != 0) part.laps.emplace_back(x.lap, m);
    }
    part.w = py::sum(wt) - static_cast<double>(own);
    // 20 kept laps, all used with m = 10, and 4 own parameters give w = 20 × 0.81 - 4 = 12.2 and
    // nu = 16 - 2 = 14.
    part.nu = static_cast<double>(kept - own) - py::sum(inv);
    if (!(part.nu >= 3.0 && part.w >= 3.0)) continue;
    part.rss = py::sum(sq) / k2;
    parts.append(d, std::move(part));
  }

  const size_t np = parts.size();
  std::unordered_map<std::string, size_t> part_at;
  std::vector<double> s2(np), cross(np, 0.0);
  for (size_t i = 0; i < np; ++i) {
    const auto& [d, p] = parts.entries()[i];
    part_at[d] = i;
    s2[i] = p.rss / p.nu;
  }
  // Each part's laps as the other cars on them, by part index (NONE: a car without a part, which
  // reads the mean), resolved once instead of by name in every round.
  constexpr size_t NONE = static_cast<size_t>(-1);
  std::unordered_map<int64_t, std::vector<size_t>> cars_at;
  for (const auto& [lap, ds] : cars) {
    auto& v = cars_at[lap];
    v.reserve(ds.size());
    for (const auto& o : ds) {
      auto it = part_at.find(o);
      v.push_back(it == part_at.end() ? NONE : it->second);
    }
  }
  std::vector<std::vector<std::pair<const std::vector<size_t>*, double>>> others(np);  // (cars, m²)
  for (size_t i = 0; i < np; ++i)
    for (const auto& [lap, m] : parts.entries()[i].second.laps)
      others[i].emplace_back(&cars_at.at(lap), static_cast<double>(m * m));
  std::vector<double> terms;
  // Each driver's variance needs the others', so three rounds refine them. A round reads the old
  // s2 and writes next, which keeps the result independent of the drivers' order within the round.
  for (int round = 0; round < 3; ++round) {
    const double mean2 = np ? pymath::fmean(s2) : 0.0;
    std::vector<double> next(np);
    for (size_t i = 0; i < np; ++i) {
      const Part& p = parts.entries()[i].second;
      terms.clear();
      for (const auto& [on, m2] : others[i]) {
        tmp.clear();
        for (size_t o : *on) {
          if (o == i) continue;
          tmp.push_back(o == NONE ? mean2 : s2[o]);
        }
        // Another car's noise enters through the lap's mean, hence the m²: three others at 0.09
        // with m = 4 add 0.27 / 16 ≈ 0.0169.
        terms.push_back(py::sum(tmp) / m2);
      }
      cross[i] = py::sum(terms);
      // The floor stops the subtraction from taking over three quarters of rss: 2.0 less 1.8 gives
      // 0.5, not 0.2.
      next[i] = py::max(p.rss - cross[i], 0.25 * p.rss) / p.w;
    }
    s2 = std::move(next);
  }

  auto V = [&](size_t i, double v) {
    const Part& p = parts.entries()[i].second;
    // The others' noise was subtracted from the estimate but still adds to its uncertainty, so it
    // is put back here.
    const double a = v * p.w + cross[i];
    return infl * 2.0 * (a * a) / p.nu / (p.w * p.w);
  };
  Ordered<std::string, double> est, rel2;
  for (size_t i = 0; i < np; ++i) {
    const std::string& d = parts.entries()[i].first;
    const double v = s2[i];
    // A zero variance has no logarithm, so the driver is settled here and kept out of the
    // shrinking.
    if (v <= 0) {
      out.set(d, {0.0, 0.0});
      continue;
    }
    const double vv = V(i, v);
    // The root of a noisy variance comes out low on average, and the factor makes up for it: v =
    // 0.04 with vv = 0.0002 gives 0.2 × 1.015625 ≈ 0.203.
    est.append(d, std::sqrt(v) * (1.0 + vv / (8.0 * v * v)));
    rel2.append(d, vv / (4.0 * v * v));
  }
  const auto s = shrunk_scale(est, rel2);
  // The shrunk scale feeds the standard error only; the consistency reported is the driver's own
  // estimate.
  for (const auto& [d, sd] : s.entries())
    out.set(d, {*est.get(d), std::sqrt(V(part_at.at(d), sd * sd)) / (2.0 * sd)});
  return out;
}

grid::Owned consistency_cols(const Consistency& c) {
  grid::Owned out;
  out.reserve(c.size());
  auto r3 = [](const std::optional<double>& v) { return v ? pq::Cell(py::round(*v, 3)) : pq::Cell(); };
  for (const auto& [d, v] : c.entries()) {
    grid::Row r;
    r.append("consistency_s", r3(v.first));
    r.append("consistency_se", r3(v.second));
    out.append({grid::K::of(d)}, std::move(r));
  }
  return out;
}

}  // namespace kvt::packs::pace
