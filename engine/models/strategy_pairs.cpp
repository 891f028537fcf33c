// The pair machinery of the catch and undercut forecasts: the running order of one lap, each
// chaser's target, the pace difference of a pair on the next lap from the snapshot's stints, the
// empirical-Bayes prior over the lap's pairs and the shrinkage towards it.
#include <cmath>
#include <unordered_map>

#include "models/strategy.h"
#include "numerics/py.h"
#include "numerics/pymath.h"

namespace kvt::strategy {

// Both ages are stepped on by one, so the pair is compared on the lap after the one the rows
// describe: age 10 with a mean age of 8 gives an offset of 3.
PairPace PairPace::of(const StintPace& pc, const StintPace& pa, int64_t xc, int64_t xa) {
  const double Xa = static_cast<double>(xa + 1);
  const double Xc = static_cast<double>(xc + 1);
  const double ua = Xa - pa.xbar;
  const double uc = Xc - pc.xbar;
  const double bsa = py::pow(pa.b_se, 2.0);
  const double bsc = py::pow(pc.b_se, 2.0);
  PairPace p;
  p.d = pa.at(Xa) - pc.at(Xc);
  p.v = pa.var(Xa) + pc.var(Xc);
  p.s = pa.b - pc.b;
  p.vs = bsa + bsc;
  // The level and slope differences share slope error: for a level quoted at mean age, slope
  // variance times the age offset is their covariance. The two cars' terms add because the
  // chaser's minus sign appears twice.
  p.c = bsa * ua + bsc * uc;
  return p;
}

PairPace shrunk(const PairPace& pp, const std::optional<Prior>& prior) {
  if (!prior) return pp;
  const Prior& q = *prior;
  PairPace out = pp;
  // A vanishing determinant, as when both slopes have zero variance, leaves no inverse to take, so
  // only the level is shrunk. With t_d 0.04 and v 0.01, k is 0.8, and a d of 0.5 against a mean of
  // 0 becomes 0.4.
  const double det = pp.v * pp.vs - py::pow(pp.c, 2.0);
  if (det <= 1e-12) {
    const double k = q.t_d / (q.t_d + pp.v);
    out.d = q.mu_d + k * (pp.d - q.mu_d);
    out.v = k * pp.v;
    return out;
  }
  const double i11 = pp.vs / det, i22 = pp.v / det, i12 = -pp.c / det;
  // The prior treats level and slope as independent, so its precisions join only the diagonal. The
  // pair's own covariance still lets evidence on one move the other.
  const double p11 = i11 + 1.0 / q.t_d, p22 = i22 + 1.0 / q.t_s, p12 = i12;
  const double b1 = i11 * pp.d + i12 * pp.s + q.mu_d / q.t_d;
  const double b2 = i12 * pp.d + i22 * pp.s + q.mu_s / q.t_s;
  const double dp = p11 * p22 - py::pow(p12, 2.0);
  out.v = p22 / dp;
  out.vs = p11 / dp;
  out.c = -p12 / dp;
  out.d = out.v * b1 + out.c * b2;
  out.s = out.c * b1 + out.vs * b2;
  return out;
}

// Drivers keep the order of their first row on the lap, and a repeated row replaces the data
// without moving the driver.
State state(const laps::Laps& laps, int64_t n) {
  State st;
  std::unordered_map<std::string, size_t> at;
  for (const auto& l : laps) {
    if (l.lap != n) continue;
    auto [it, fresh] = at.emplace(l.driver, st.size());
    if (fresh) st.emplace_back(l.driver, l);
    else st[it->second].second = l;
  }
  return st;
}

ByDriver<std::string> ahead(const State& st) {
  std::unordered_map<int64_t, std::string> holder;
  for (const auto& [d, row] : st)
    if (row.position) holder[*row.position] = d;
  ByDriver<std::string> out;
  for (const auto& [d, row] : st) {
    // A chaser needs a holder of exactly the next position up: fourth with no third on the lap
    // gets no target.
    if (!row.position || *row.position == 0) continue;
    auto it = holder.find(*row.position - 1);
    if (it != holder.end()) out.emplace_back(d, it->second);
  }
  return out;
}

Result<int64_t> age(const laps::Lap& row) {
  if (!row.tyre_age) return fail("tyre_age is None on " + row.driver + " lap " + std::to_string(row.lap));
  return *row.tyre_age;
}

Result<ByDriver<Pair>> pairs(const State& st, const Snapshot& snap) {
  std::unordered_map<std::string, const laps::Lap*> rows;
  for (const auto& [d, row] : st) rows.emplace(d, &row);
  const Deg deg = compound_deg(snap);
  ByDriver<Pair> out;
  for (const auto& [c, a] : ahead(st)) {
    const laps::Lap& rc = *rows.at(c);
    const laps::Lap& ra = *rows.at(a);
    if (rc.inout || ra.inout) continue;
    auto pc = forecast_pace(snap, deg, c, rc.stint);
    auto pa = forecast_pace(snap, deg, a, ra.stint);
    if (!pc || !pa) continue;
    auto xc = age(rc);
    // A missing age fails the whole lap's pairs, whereas a missing pace or an in or out lap only
    // drops the one pair.
    if (!xc) return std::unexpected(xc.error());
    auto xa = age(ra);
    if (!xa) return std::unexpected(xa.error());
    out.emplace_back(c, Pair{a, rc, ra, PairPace::of(*pc, *pa, *xc, *xa)});
  }
  return out;
}

namespace {

// (mean, spread beyond the estimates' own variances), the spread floored only when strictly larger.
std::pair<double, double> spread(const std::vector<double>& xs, const std::vector<double>& vars, double floor) {
  const double mu = pymath::fmean(xs);
  const double n = static_cast<double>(xs.size());
  std::vector<double> dev;
  dev.reserve(xs.size());
  for (double x : xs) dev.push_back(py::pow(x - mu, 2.0));
  // The sample variance less the mean estimation variance is what the cars truly differ by. For
  // 0.1, 0.3, 0.5 with variances of 0.01 that is 0.04 - 0.01 = 0.03. The floor is given as a
  // deviation, hence squared.
  return {mu, py::max(pymath::fmean(dev) * n / (n - 1.0) - pymath::fmean(vars), py::pow(floor, 2.0))};
}

}  // namespace

std::optional<Prior> pair_prior(const ByDriver<Pair>& ps) {
  if (ps.size() < 3) return std::nullopt;
  std::vector<double> d, v, s, vs;
  for (const auto& [c, p] : ps) {
    d.push_back(p.pp.d);
    v.push_back(p.pp.v);
    s.push_back(p.pp.s);
    vs.push_back(p.pp.vs);
  }
  // The positive floors matter to shrunk, which divides by both t_d and t_s.
  const auto [mu_d, t_d] = spread(d, v, 0.05);
  const auto [mu_s, t_s] = spread(s, vs, 0.005);
  return Prior{mu_d, t_d, mu_s, t_s};
}

}  // namespace kvt::strategy
