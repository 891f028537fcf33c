// Slope standard errors: runs of clean used laps per stint, per-driver noise with the refit's
// truncation, the session's lap-noise autocorrelation by moment matching, and the correlated-
// noise factor of each slope. Every sum runs in the order written here, so results repeat.
#include "models/stint_se.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "numerics/nd.h"
#include "numerics/nd_mat.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"
#include "track/minisectors.h"

namespace kvt::stint_se {
namespace {

using model::SKey;

constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double SQRT_2 = 1.4142135623730951;
// The cut at and above which both truncation factors are exactly 1.
constexpr double NO_CUT = 8.0;
// The cut of a driver whose own robust scale is 0: no truncation correction.
constexpr double WIDE_CUT = 99.0;
constexpr size_t MIN_CLEAN_RESIDUALS = 5;
constexpr double MIN_DOF = 3.0;
constexpr size_t MIN_ACF_TOTAL = 60;
constexpr double FACTOR_FLOOR = 0.25;

// A stint's clean used laps, ascending by lap.
struct Run {
  std::vector<int64_t> laps;
  std::vector<double> ages;
  std::vector<double> res;
};

struct Fact {
  std::optional<int64_t> stint;
  std::optional<int64_t> tyre_age;
  bool clean = false;
};

// What every step reads: the fitted stints, the runs in first-occurrence order, each driver's
// clean residuals (outliers the refit dropped included) and the session's robust scale.
struct Runs {
  std::map<SKey, const model::StintFit*> fitted;
  std::vector<std::pair<SKey, Run>> runs;
  std::vector<std::pair<std::string, std::vector<double>>> clean_by_driver;
  double scale = 0.0;
};

double mad(std::span<const double> xs) {
  const double m = *py::median(xs);
  std::vector<double> dev;
  dev.reserve(xs.size());
  for (double x : xs) dev.push_back(std::fabs(x - m));
  return *py::median(dev);
}

double sum_sq(std::span<const double> xs) {
  std::vector<double> sq;
  sq.reserve(xs.size());
  for (double x : xs) sq.push_back(x * x);
  return py::sum(sq);
}

Runs runs_of(const model::Fit& fit, const laps::Laps& lap_facts) {
  Runs out;
  std::unordered_map<SKey, Fact, KeyHash> facts;  // a later fact wins
  facts.reserve(lap_facts.size());
  for (const auto& l : lap_facts) facts[{l.driver, l.lap}] = Fact{l.stint, l.tyre_age, l.clean};
  for (const auto& s : fit.stints) out.fitted.emplace(SKey{s.driver, s.stint}, &s);

  std::unordered_map<SKey, size_t, KeyHash> run_at;
  std::unordered_map<std::string, size_t> driver_at;
  std::vector<double> clean;
  for (const auto& p : fit.laps) {
    auto f = facts.find({p.driver, p.lap});
    if (!p.residual_s || f == facts.end() || !f->second.stint || !f->second.clean) continue;
    const SKey key{p.driver, *f->second.stint};
    if (!out.fitted.contains(key)) continue;
    const double e = *p.residual_s;
    clean.push_back(e);
    auto [d, fresh_driver] = driver_at.try_emplace(p.driver, out.clean_by_driver.size());
    if (fresh_driver) out.clean_by_driver.push_back({p.driver, {}});
    out.clean_by_driver[d->second].second.push_back(e);
    // A used lap always has its age; a fact without one cannot place the lap on the slope.
    if (!p.used || !f->second.tyre_age) continue;
    auto [r, fresh_run] = run_at.try_emplace(key, out.runs.size());
    if (fresh_run) out.runs.push_back({key, {}});
    Run& run = out.runs[r->second].second;
    run.laps.push_back(p.lap);
    run.ages.push_back(static_cast<double>(*f->second.tyre_age));
    run.res.push_back(e);
  }
  for (auto& [key, run] : out.runs) {
    std::vector<size_t> idx(run.laps.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return run.laps[a] < run.laps[b]; });
    Run sorted;
    for (size_t i : idx) {
      sorted.laps.push_back(run.laps[i]);
      sorted.ages.push_back(run.ages[i]);
      sorted.res.push_back(run.res[i]);
    }
    run = std::move(sorted);
  }
  const double scale = clean.empty() ? fit.sigma : model::ROBUST_FACTOR * mad(clean);
  out.scale = py::max(scale, model::TIMING_RES_S);
  return out;
}

bool all_zero(std::span<const double> rho) {
  return std::all_of(rho.begin(), rho.end(), [](double r) { return r == 0.0; });
}

// The degrees of freedom that correlated noise costs a stint's fitted intercept (and slope):
// tr(H·R) − rank(H) over the run's lag pairs.
double extra_dof(std::span<const int64_t> laps, std::span<const double> ages, std::span<const double> rho,
                 bool own) {
  if (all_zero(rho)) return 0.0;
  const size_t n = laps.size();
  const double am = pymath::fmean(ages);
  std::vector<double> w(n), w2(n);
  for (size_t i = 0; i < n; ++i) {
    w[i] = ages[i] - am;
    w2[i] = w[i] * w[i];
  }
  const double sxx = py::sum(w2);
  const double inv_n = 1.0 / static_cast<double>(n);
  double extra = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const int64_t d = laps[i] > laps[j] ? laps[i] - laps[j] : laps[j] - laps[i];
      if (d < 1 || static_cast<size_t>(d) > rho.size()) continue;
      double h = inv_n;
      if (own && sxx > 0.0) h = h + (w[i] * w[j]) / sxx;
      extra += h * rho[static_cast<size_t>(d - 1)];
    }
  return extra;
}

std::vector<std::pair<std::string, double>> noise_of(const model::Fit& fit, const Runs& rs,
                                                     std::span<const double> rho) {
  std::map<int64_t, int64_t> cars_on;
  for (const auto& [key, run] : rs.runs)
    for (int64_t l : run.laps) ++cars_on[l];

  struct Acc {
    double rss = 0.0;
    int64_t n = 0;
    int64_t k = 0;
    double inv_m = 0.0;
    double extra = 0.0;
  };
  std::vector<std::pair<std::string, Acc>> acc;
  std::map<std::string, size_t> at;
  for (const auto& [key, run] : rs.runs) {
    auto [it, fresh] = at.try_emplace(key.first, acc.size());
    if (fresh) acc.push_back({key.first, {}});
    Acc& a = acc[it->second].second;
    const bool own = !rs.fitted.at(key)->pooled;
    a.rss += sum_sq(run.res);
    a.n += static_cast<int64_t>(run.laps.size());
    a.k += own ? 2 : 1;
    std::vector<double> inv;
    inv.reserve(run.laps.size());
    for (int64_t l : run.laps) inv.push_back(1.0 / static_cast<double>(cars_on.at(l)));
    a.inv_m += py::sum(inv);
    a.extra += extra_dof(run.laps, run.ages, rho, own);
  }

  std::map<std::string, const std::vector<double>*> clean;
  for (const auto& [d, e] : rs.clean_by_driver) clean[d] = &e;
  const double sigma = fit.sigma;
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [driver, a] : acc) {
    const double nu = static_cast<double>(a.n) - static_cast<double>(a.k) - a.inv_m - a.extra;
    double core = 0.0;
    auto c = clean.find(driver);
    if (c != clean.end() && c->second->size() >= MIN_CLEAN_RESIDUALS)
      core = minisectors::mad_factor(c->second->size()) * model::ROBUST_FACTOR * mad(*c->second);
    double variance;
    if (nu < MIN_DOF || a.rss <= 0.0) {
      variance = sigma != 0.0 ? sigma * sigma * rejection_factor(model::OUTLIER_SIGMA * rs.scale / sigma) : 0.0;
    } else {
      const double inside = a.rss / nu;
      const double cut = core > 0.0 ? model::OUTLIER_SIGMA * rs.scale / core : WIDE_CUT;
      variance = inside + core * core * py::max(rejection_factor(cut) - trunc_var(cut), 0.0);
    }
    out.emplace_back(driver, variance);
  }
  return out;
}

std::vector<double> acf_of(const model::Fit& fit, const Runs& rs, const std::map<std::string, double>& sd) {
  std::vector<AcfStint> stints;
  for (const auto& [key, run] : rs.runs) {
    if (rs.fitted.at(key)->pooled) continue;
    double sig = 1.0;
    auto it = sd.find(key.first);
    if (it != sd.end() && it->second != 0.0) sig = it->second;
    else if (fit.sigma != 0.0) sig = fit.sigma;
    AcfStint s{run.laps, run.ages, {}};
    s.u.reserve(run.res.size());
    for (double e : run.res) s.u.push_back(e / sig);
    stints.push_back(std::move(s));
  }
  return lap_acf(stints);
}

// The n × n matrix with 1 at (i, j) where lap j = lap i + k (k = 0: the identity).
nd::Mat lag_matrix(std::span<const int64_t> laps, int64_t k) {
  const size_t n = laps.size();
  nd::Mat s = nd::Mat::zeros(n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (laps[j] == laps[i] + k) s.set(i, j, 1.0);
  return s;
}

// The residual maker I − Z·(ZᵀZ)⁻¹Zᵀ of a straight line through the ages; none when singular.
std::optional<nd::Mat> design(std::span<const double> ages) {
  const size_t n = ages.size();
  nd::Mat z = nd::Mat::zeros(n, 2);
  for (size_t i = 0; i < n; ++i) {
    z.set(i, 0, 1.0);
    z.set(i, 1, ages[i]);
  }
  auto x = nd::solve(z.gram(), z.t());
  if (!x) return std::nullopt;
  return nd::Mat::eye(n).sub(z.mm(*x));
}

// The traces lap_acf accumulates for one stint whose laps strictly increase: tr(L_k·M) and
// tr(L_k·M·T_j·M) for k = 0..8, j = 1..8, with L_k the lag-k matrix, T_j = L_j + L_jᵀ and M the
// residual maker. The dense products cost n³ each. Here L_k·M is M's rows shifted (row i is
// 0.0 + row src_k(i) of M, the lap k after lap i's, or zeros), a column l of T_j holds at most
// two ones (the laps j before and j after lap l's, in that order), so row i of L_k·M·T_j is row
// src_k(i) of W_j, W_j[r][l] = 0.0 + (0.0 + M[r][before]) + (0.0 + M[r][after]), formed once
// per j; and of the last product only the diagonal is summed. Each entry adds the same nonzero
// terms in the same order as the row-major product (ascending inner index from +0.0), and a
// sum from +0.0 is unchanged by the zero terms left out, so the bits are the dense products'.
// The lag products uᵀ·L_k·u come the same way: entry l of uᵀ·L_k is 0.0 + u at the lap k before
// lap l's, or zeros, and the dot product adds in ascending order from +0.0.
void lag_traces(std::span<const int64_t> laps, std::span<const double> u, const nd::Mat& m, size_t k_lags,
                std::vector<double>& t, std::vector<std::vector<double>>& c) {
  const size_t n = laps.size();
  // at[i][k]: the position of lap laps[i] + k, before[i][k] that of laps[i] - k; n for none.
  std::vector<size_t> at(k_lags * n, n), before(k_lags * n, n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n && laps[j] - laps[i] < static_cast<int64_t>(k_lags); ++j) {
      at[i * k_lags + static_cast<size_t>(laps[j] - laps[i])] = j;
      before[j * k_lags + static_cast<size_t>(laps[j] - laps[i])] = i;
    }
  for (size_t k = 0; k < k_lags; ++k) {
    double dot = 0.0;
    for (size_t l = 0; l < n; ++l)
      if (const size_t b = before[l * k_lags + k]; b < n) dot += (0.0 + u[b]) * u[l];
    t[k] += 0.0 + dot;
  }
  nd::Mat p = nd::Mat::zeros(n, n);
  for (size_t k = 0; k < k_lags; ++k) {
    for (size_t i = 0; i < n; ++i) {
      const size_t src = at[i * k_lags + k];
      for (size_t l = 0; l < n; ++l) p.d[i * n + l] = src < n ? 0.0 + m.d[src * n + l] : 0.0;
    }
    c[k][0] += p.trace();
  }
  std::vector<double> w(n * n), diag(n), mt(n * n);  // mt: M's columns as rows, read in order
  for (size_t l = 0; l < n; ++l)
    for (size_t i = 0; i < n; ++i) mt[i * n + l] = m.d[l * n + i];
  for (size_t j = 1; j < k_lags; ++j) {
    for (size_t r = 0; r < n; ++r)
      for (size_t l = 0; l < n; ++l) {
        const size_t b = before[l * k_lags + j], a = at[l * k_lags + j];
        double v = 0.0;
        if (b < n) v += 0.0 + m.d[r * n + b];
        if (a < n) v += 0.0 + m.d[r * n + a];
        w[r * n + l] = v;
      }
    for (size_t k = 0; k < k_lags; ++k) {
      for (size_t i = 0; i < n; ++i) {
        const size_t src = at[i * k_lags + k];
        double v = 0.0;
        if (src < n) {
          const double* row = &w[src * n];
          const double* col = &mt[i * n];
          for (size_t l = 0; l < n; ++l) v += row[l] * col[l];
        }
        diag[i] = v;
      }
      c[k][j] += nd::sum(diag);
    }
  }
}

bool increasing(std::span<const int64_t> laps) {
  for (size_t i = 1; i < laps.size(); ++i)
    if (laps[i] <= laps[i - 1]) return false;
  return true;
}

}  // namespace

double rejection_factor(double c) {
  if (c >= NO_CUT) return 1.0;
  const double phi = std::exp(-(c * c) / 2.0) / SQRT_2PI;
  const double p = pymath::m_erf(c / SQRT_2);
  const double a = 2.0 * c * phi;
  return (p - a + 2.0 * a * p - a * a) / p;
}

double trunc_var(double c) {
  if (c >= NO_CUT) return 1.0;
  const double phi = std::exp(-(c * c) / 2.0) / SQRT_2PI;
  const double p = pymath::m_erf(c / SQRT_2);
  return 1.0 - 2.0 * c * phi / p;
}

std::vector<double> decaying(std::span<const double> r) {
  std::vector<std::pair<double, double>> blocks;  // (mean, weight)
  for (double x : r) {
    blocks.emplace_back(x, 1.0);
    while (blocks.size() >= 2 && blocks[blocks.size() - 2].first < blocks.back().first) {
      const auto [m2, n2] = blocks.back();
      blocks.pop_back();
      const auto [m1, n1] = blocks.back();
      blocks.back() = {(m1 * n1 + m2 * n2) / (n1 + n2), n1 + n2};
    }
  }
  std::vector<double> out;
  out.reserve(r.size());
  for (const auto& [m, n] : blocks)
    for (double i = 0; i < n; i += 1.0) out.push_back(py::max(m, 0.0));
  return out;
}

std::pair<double, double> hac_factor(std::span<const int64_t> laps, std::span<const double> ages,
                                     std::span<const double> rho) {
  const double am = pymath::fmean(ages);
  std::map<int64_t, double> w;
  for (size_t i = 0; i < laps.size(); ++i) w[laps[i]] = ages[i] - am;
  std::vector<double> sq;
  sq.reserve(w.size());
  for (const auto& [l, wl] : w) sq.push_back(wl * wl);
  const double sxx = py::sum(sq);
  if (sxx <= 0.0) return {0.0, 1.0};
  std::vector<double> terms;
  for (size_t k = 1; k <= rho.size(); ++k)
    for (const auto& [l, wl] : w) {
      auto next = w.find(l + static_cast<int64_t>(k));
      if (next != w.end()) terms.push_back(rho[k - 1] * wl * next->second);
    }
  const double cross = py::sum(terms);
  return {sxx, py::max(1.0 + 2.0 * cross / sxx, FACTOR_FLOOR)};
}

std::vector<double> lap_acf(const std::vector<AcfStint>& stints) {
  constexpr size_t K = MAX_LAG + 1;
  std::vector<double> t(K, 0.0);
  std::vector<std::vector<double>> c(K, std::vector<double>(K, 0.0));
  size_t used = 0;
  for (const AcfStint& s : stints) {
    const size_t n = s.laps.size();
    if (n < MIN_ACF_LAPS) continue;
    const auto [lo, hi] = std::minmax_element(s.ages.begin(), s.ages.end());
    if (*lo == *hi) continue;
    std::optional<nd::Mat> m = design(s.ages);
    if (!m) continue;
    if (increasing(s.laps)) {
      lag_traces(s.laps, s.u, *m, K, t, c);
      used += n;
      continue;
    }
    std::vector<nd::Mat> l(K), tj(K);
    for (size_t k = 0; k < K; ++k) l[k] = lag_matrix(s.laps, static_cast<int64_t>(k));
    for (size_t j = 1; j < K; ++j) tj[j] = l[j].add(l[j].t());
    for (size_t k = 0; k < K; ++k) {
      t[k] += nd::dot(nd::vecmat(s.u, l[k]), s.u);
      const nd::Mat p = l[k].mm(*m);
      c[k][0] += p.trace();
      for (size_t j = 1; j < K; ++j) c[k][j] += p.mm(tj[j]).mm(*m).trace();
    }
    used += n;
  }
  const std::vector<double> none(MAX_LAG, 0.0);
  if (used < MIN_ACF_TOTAL || t[0] <= 0.0) return none;
  nd::Mat a = nd::Mat::zeros(MAX_LAG, MAX_LAG);
  std::vector<double> b(MAX_LAG);
  for (size_t k = 1; k < K; ++k) {
    for (size_t j = 1; j < K; ++j) a.set(k - 1, j - 1, t[k] * c[0][j] - t[0] * c[k][j]);
    b[k - 1] = t[0] * c[k][0] - t[k] * c[0][0];
  }
  auto rho = nd::solve_v(a, b);
  if (!rho) return none;
  std::vector<double> out = decaying(*rho);
  for (double& r : out) r = py::min(r, RHO_MAX);
  return out;
}

std::vector<std::pair<std::string, double>> driver_noise(const model::Fit& fit, const laps::Laps& laps,
                                                         const std::optional<std::vector<double>>& rho) {
  const Runs rs = runs_of(fit, laps);
  const std::vector<double> r = rho && !rho->empty() ? *rho : std::vector<double>(MAX_LAG, 0.0);
  return noise_of(fit, rs, r);
}

std::vector<double> session_acf(const model::Fit& fit, const laps::Laps& laps,
                                const std::map<std::string, double>& sd) {
  return acf_of(fit, runs_of(fit, laps), sd);
}

SlopeSes slope_ses(const model::Fit& fit, const laps::Laps& laps) {
  SlopeSes out;
  const Runs rs = runs_of(fit, laps);
  if (rs.runs.empty() || fit.sigma == 0.0) {
    for (const auto& s : fit.stints) out[{s.driver, s.stint}] = s.deg_se;
    return out;
  }
  std::map<std::string, double> sd;
  for (const auto& [d, v] : noise_of(fit, rs, std::vector<double>(MAX_LAG, 0.0)))
    if (v > 0.0) sd[d] = std::sqrt(v);
  const std::vector<double> rho = acf_of(fit, rs, sd);
  std::map<std::string, double> var;
  for (const auto& [d, v] : noise_of(fit, rs, rho)) var[d] = v;

  std::map<SKey, std::pair<double, double>> own;
  std::vector<double> factors;
  for (const auto& [key, run] : rs.runs) {
    const auto [sxx, h] = hac_factor(run.laps, run.ages, rho);
    own[key] = {sxx, var.at(key.first) * h * sxx};
    factors.push_back(h);
  }
  const double h_bar = factors.empty() ? 1.0 : pymath::fmean(factors);

  std::map<std::string, std::pair<double, double>> pooled;
  for (const auto& s : fit.stints) {
    if (!s.pooled) continue;
    auto it = own.find({s.driver, s.stint});
    if (it == own.end()) continue;
    auto& p = pooled[s.compound];
    p.first += it->second.first;
    p.second += it->second.second;
  }
  const double sigma2 = fit.sigma * fit.sigma;
  for (const auto& s : fit.stints) {
    std::pair<double, double> sn{0.0, 0.0};
    if (s.pooled) {
      if (auto it = pooled.find(s.compound); it != pooled.end()) sn = it->second;
    } else if (auto it = own.find({s.driver, s.stint}); it != own.end()) {
      sn = it->second;
    }
    const auto [sxx, num] = sn;
    if (sxx <= 0.0) {
      out[{s.driver, s.stint}] = s.deg_se;
      continue;
    }
    const double rest = py::max(s.deg_se * s.deg_se - sigma2 / sxx, 0.0);
    out[{s.driver, s.stint}] = std::sqrt(num / (sxx * sxx) + h_bar * rest);
  }
  return out;
}

}  // namespace kvt::stint_se
