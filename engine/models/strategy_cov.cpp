// The stints' joint sampling covariance: the model's design and constraints rebuilt from the
// used laps, the layout check against the model's own slope errors, the lap-noise moments from
// the residuals net of what the fit absorbs, and the sandwich (s²·A)·XᵀΩX·A mapped onto each
// stint's (pace at mean age, slope). The n × n matrices are the largest objects: X·A and X·A·Xᵀ
// go before the lag products are built, lag matrices are never stored, and traces of products
// are summed without forming the product.
#include "models/strategy_cov.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "base/pool.h"
#include "models/dirty_air.h"
#include "numerics/lapack.h"
#include "numerics/nd.h"
#include "numerics/nd_mat.h"
#include "numerics/py.h"
#include "numerics/py_seq.h"
#include "numerics/pymath.h"

namespace kvt::strategy {
namespace {

using model::SKey;

constexpr double LAYOUT_RTOL = 1e-6;
constexpr double LAYOUT_SE_FLOOR = 1e-3;
constexpr double RHO_ABS_CAP = 0.5;
// Products per pass of a trace: the reduction's own chunk, so the chunked total is the one-shot sum.
constexpr size_t TRACE_CHUNK = 8192;

struct Used {
  const model::MRow* row;
  double e;
};

// The pairs (i, j) of used laps h laps apart within one stint of one driver, i in used order.
using Pairs = std::vector<std::pair<size_t, size_t>>;

// An n × w row-major buffer left uninitialised: the lag products fill every row themselves, and
// zero-filling n² doubles first costs as much as the products.
struct Buf {
  std::unique_ptr<double[]> d;
  size_t size = 0;
  std::span<const double> view() const { return {d.get(), size}; }
};

// S_h·Y for Y (n × w, row-major) without forming S_h: from zeros, row j added to row i for every
// pair, then row i to row j. A row's first addition is written as 0.0 + value, exactly what the
// addition to a zero row gives, so the rows need no zero fill beforehand.
Buf lag_apply(const Pairs& pairs, std::span<const double> y, size_t n, size_t w) {
  Buf out{std::unique_ptr<double[]>(new double[n * w]), n * w};
  std::vector<char> touched(n, 0);
  auto add = [&](size_t to, size_t from) {
    double* o = out.d.get() + to * w;
    const double* v = y.data() + from * w;
    if (touched[to]) {
      for (size_t c = 0; c < w; ++c) o[c] += v[c];
    } else {
      for (size_t c = 0; c < w; ++c) o[c] = 0.0 + v[c];
      touched[to] = 1;
    }
  };
  for (const auto& [i, j] : pairs) add(i, j);
  for (const auto& [i, j] : pairs) add(j, i);
  for (size_t r = 0; r < n; ++r)
    if (!touched[r]) std::fill_n(out.d.get() + r * w, w, 0.0);
  return out;
}

// tr(P·Q) as the pairwise sum of P[a][b] × Q[b][a] in row-major order of (a, b), chunk by chunk.
double trace_of_product(std::span<const double> p, std::span<const double> q, size_t n) {
  std::vector<double> buf;
  buf.reserve(TRACE_CHUNK);
  double total = 0.0;
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b) {
      buf.push_back(p[a * n + b] * q[b * n + a]);
      if (buf.size() == TRACE_CHUNK) {
        total = total + nd::sum(buf);
        buf.clear();
      }
    }
  if (!buf.empty()) total = total + nd::sum(buf);
  return total;
}

}  // namespace

std::unordered_map<StintKey, std::size_t, StintKeyHash> StintCov::index() const {
  std::unordered_map<StintKey, std::size_t, StintKeyHash> out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.emplace(keys[i], i);
  return out;
}

Noise noise_of(std::span<const double> x, double sigma) {
  Noise out;
  out.s2 = x[0] > 0.0 ? x[0] : py::pow(sigma, 2.0);
  std::vector<double> abs;
  for (size_t h = 1; h < x.size(); ++h) {
    out.rho.push_back(x[h] / out.s2);
    abs.push_back(std::fabs(out.rho.back()));
  }
  const double tot = py::sum(abs);
  if (tot > RHO_ABS_CAP)
    for (double& r : out.rho) r = (r * RHO_ABS_CAP) / tot;
  return out;
}

std::optional<StintCov> stint_cov(const std::vector<model::MRow>& rows, const model::Fit& fit, bool banded) {
  // 1. Used laps, by (driver, lap).
  std::map<std::pair<std::string, int64_t>, const model::MRow*> by_lap;
  for (const auto& r : rows) by_lap[{r.driver, r.lap}] = &r;
  std::vector<Used> used;
  for (const auto& p : fit.laps) {
    if (!p.used) continue;
    auto it = by_lap.find({p.driver, p.lap});
    if (it == by_lap.end() || !p.residual_s) continue;
    used.push_back({it->second, *p.residual_s});
  }
  std::stable_sort(used.begin(), used.end(), [](const Used& a, const Used& b) {
    return std::tie(a.row->driver, a.row->lap) < std::tie(b.row->driver, b.row->lap);
  });
  if (used.empty()) return std::nullopt;
  const size_t n = used.size();

  // 2. Covariates.
  const model::Covariates field = dirty_air::field();
  std::vector<model::MRow> lap_rows;
  lap_rows.reserve(n);
  for (const Used& u : used) {
    model::MRow r = *u.row;
    r.cov.clear();
    if (banded)
      for (auto& [name, v] : field(r))
        if (v != 0.0) r.cov.emplace_back(name, v);
    if (!r.stint || !r.tyre_age) return std::nullopt;
    lap_rows.push_back(std::move(r));
  }

  // 3. Stints.
  model::ByStint by_stint;
  std::map<SKey, size_t> group_at;
  std::vector<size_t> stint_of(n);
  for (size_t i = 0; i < n; ++i) {
    const SKey key{lap_rows[i].driver, *lap_rows[i].stint};
    auto [it, fresh] = group_at.try_emplace(key, by_stint.size());
    if (fresh) by_stint.push_back({key, {}});
    by_stint[it->second].second.push_back(lap_rows[i]);
    stint_of[i] = it->second;
  }
  std::map<SKey, const model::StintFit*> fitted;
  for (const auto& s : fit.stints) fitted[{s.driver, s.stint}] = &s;
  if (by_stint.size() != fitted.size()) return std::nullopt;
  for (const auto& [key, rs] : by_stint)
    if (!fitted.contains(key)) return std::nullopt;
  std::vector<SKey> keys;
  for (const auto& [key, rs] : by_stint) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::set<SKey> own;
  std::map<SKey, std::string> comp_of;
  for (const auto& [key, rs] : by_stint) {
    if (!fitted.at(key)->pooled) own.insert(key);
    const auto& c = rs.front().compound;
    comp_of[key] = c && !c->empty() ? *c : "UNKNOWN";
  }

  // 4. Columns: bases, own slopes, pooled compounds, laps, covariates.
  std::map<SKey, size_t> col_a, col_b;
  std::map<std::string, size_t> col_bc, col_c;
  std::map<int64_t, size_t> col_g;
  size_t p = 0;
  for (const auto& k : keys) col_a[k] = p++;
  for (const auto& k : keys)
    if (own.contains(k)) col_b[k] = p++;
  std::set<std::string> pooled_compounds;
  for (const auto& k : keys)
    if (!own.contains(k)) pooled_compounds.insert(comp_of.at(k));
  for (const auto& c : pooled_compounds) col_bc[c] = p++;
  std::set<int64_t> lap_ids;
  std::set<std::string> cov_names;
  for (const auto& r : lap_rows) {
    lap_ids.insert(r.lap);
    for (const auto& [name, v] : r.cov) cov_names.insert(name);
  }
  for (int64_t l : lap_ids) col_g[l] = p++;
  for (const auto& c : cov_names) col_c[c] = p++;
  auto slope_col = [&](const SKey& k) { return own.contains(k) ? col_b.at(k) : col_bc.at(comp_of.at(k)); };

  std::vector<double> x(n * p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const model::MRow& r = lap_rows[i];
    const SKey& key = by_stint[stint_of[i]].first;
    double* row = &x[i * p];
    row[col_a.at(key)] = 1.0;
    row[slope_col(key)] = static_cast<double>(*r.tyre_age);
    row[col_g.at(r.lap)] = 1.0;
    for (const auto& [name, v] : r.cov) row[col_c.at(name)] = v;
  }

  std::vector<std::vector<double>> cons;
  std::map<int64_t, int64_t> n_l;
  for (const auto& r : lap_rows) ++n_l[r.lap];
  for (const auto& block : model::blocks(by_stint)) {
    std::vector<double> c(p, 0.0);
    for (int64_t l : block) c[col_g.at(l)] = static_cast<double>(n_l.at(l));
    cons.push_back(std::move(c));
  }
  for (const auto& group : model::slope_groups(by_stint, own, comp_of)) {
    std::vector<std::pair<int64_t, int64_t>> w;  // (lap, count), laps in order of first count
    std::map<int64_t, size_t> at;
    for (const auto& key : group)
      for (const auto& r : by_stint[group_at.at(key)].second) {
        auto [it, fresh] = at.try_emplace(r.lap, w.size());
        if (fresh) w.push_back({r.lap, 0});
        ++w[it->second].second;
      }
    int64_t lw = 0, sw = 0;
    for (const auto& [l, c] : w) {
      lw += l * c;
      sw += c;
    }
    const double g_bar = static_cast<double>(lw) / static_cast<double>(sw);
    std::vector<double> spread;
    for (const auto& [l, c] : w) spread.push_back(static_cast<double>(c) * py::pow(static_cast<double>(l) - g_bar, 2.0));
    if (!(py::sum(spread) > 0.0)) continue;  // every used lap of the group on one lap number
    std::vector<double> c(p, 0.0);
    for (const auto& [l, cnt] : w) c[col_g.at(l)] = static_cast<double>(cnt) * (static_cast<double>(l) - g_bar);
    cons.push_back(std::move(c));
  }

  // 5. The bordered system and A, the top-left block of its inverse.
  const lapack::View xv{x, n, p, false}, xt{x, p, n, true};
  const std::vector<double> xtx = lapack::mm(xt, xv);
  const size_t q = p + cons.size();
  nd::Mat k = nd::Mat::zeros(q, q);
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < p; ++j) k.set(i, j, xtx[i * p + j]);
  for (size_t ci = 0; ci < cons.size(); ++ci)
    for (size_t j = 0; j < p; ++j) {
      k.set(p + ci, j, cons[ci][j]);
      k.set(j, p + ci, cons[ci][j]);
    }
  auto kinv = nd::inv(k);
  if (!kinv) return std::nullopt;
  std::vector<double> a(p * p);
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < p; ++j) a[i * p + j] = kinv->at(i, j);
  kinv = nd::Mat{};

  // 6. Layout check against the model's slope errors.
  for (const auto& key : keys) {
    const size_t b = slope_col(key);
    const double se = fitted.at(key)->deg_se;
    if (std::fabs(fit.sigma * std::sqrt(py::max(a[b * p + b], 0.0)) - se) > LAYOUT_RTOL * py::max(se, LAYOUT_SE_FLOOR))
      return std::nullopt;
  }

  // 7. Lag pairs within a stint of a driver.
  std::map<std::tuple<std::string, int64_t, int64_t>, size_t> at_lap;
  for (size_t i = 0; i < n; ++i) at_lap[{lap_rows[i].driver, *lap_rows[i].stint, lap_rows[i].lap}] = i;
  std::vector<Pairs> pairs(COV_LAGS + 1);
  for (int h = 1; h <= COV_LAGS; ++h)
    for (size_t i = 0; i < n; ++i) {
      auto it = at_lap.find({lap_rows[i].driver, *lap_rows[i].stint, lap_rows[i].lap + h});
      if (it != at_lap.end()) pairs[h].push_back({i, it->second});
    }

  // 8. The residual maker M = I − (X·A)·Xᵀ, built in the buffer of X·A·Xᵀ.
  std::vector<double> m;
  {
    const std::vector<double> xa = lapack::mm(xv, lapack::View{a, p, p, false});
    m = lapack::mm(lapack::View{xa, n, p, false}, xt);
  }
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) m[i * n + j] = (i == j ? 1.0 : 0.0) - m[i * n + j];

  // 9. Moments: L[i][j] = tr(P_i·P_j) with P_h = S_h·M, r[h] = eᵀ·S_h·e.
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = used[i].e;
  std::vector<double> r(COV_LAGS + 1);
  r[0] = lapack::dot(e, e);
  for (int h = 1; h <= COV_LAGS; ++h) r[h] = lapack::dot(e, lag_apply(pairs[h], e, n, 1).view());
  std::vector<double> lm;
  double trace_m;
  {
    std::vector<double> diag(n);
    for (size_t i = 0; i < n; ++i) diag[i] = m[i * n + i];
    trace_m = nd::sum(diag);
    std::vector<Buf> lagged(COV_LAGS + 1);
    for (int h = 1; h <= COV_LAGS; ++h) lagged[h] = lag_apply(pairs[h], m, n, n);
    std::vector<std::span<const double>> ph(COV_LAGS + 1);
    ph[0] = m;
    for (int h = 1; h <= COV_LAGS; ++h) ph[h] = lagged[h].view();
    std::vector<int> cells((COV_LAGS + 1) * (COV_LAGS + 1));
    for (size_t c = 0; c < cells.size(); ++c) cells[c] = static_cast<int>(c);
    auto traces = pool::map(cells, [&](const int& c) -> Result<double> {
      const size_t i = static_cast<size_t>(c) / (COV_LAGS + 1), j = static_cast<size_t>(c) % (COV_LAGS + 1);
      return trace_of_product(ph[i], ph[j], n);
    });
    if (!traces) return std::nullopt;
    lm = std::move(*traces);
  }
  m = std::vector<double>();  // M and the P_h are not needed past the moments

  // 10-11. The noise variance and correlations.
  std::optional<std::vector<double>> sol = lapack::solve(lm, COV_LAGS + 1, r, 1);
  std::vector<double> xs(COV_LAGS + 1, 0.0);
  if (sol) xs = *sol;
  else xs[0] = r[0] / trace_m;
  const Noise noise = noise_of(xs, fit.sigma);

  // 12. XᵀΩX = Σ ρ_h·Xᵀ(S_h·X) + XᵀX.
  std::vector<double> xox(p * p, 0.0);
  for (int h = 1; h <= COV_LAGS; ++h) {
    const Buf sx = lag_apply(pairs[h], x, n, p);
    const std::vector<double> t = lapack::mm(xt, lapack::View{sx.view(), n, p, false});
    const double rho = noise.rho[static_cast<size_t>(h - 1)];
    for (size_t i = 0; i < p * p; ++i) xox[i] = xox[i] + rho * t[i];
  }
  for (size_t i = 0; i < p * p; ++i) xox[i] = xox[i] + xtx[i];

  // 13. Cov(θ̂) = ((s2·A)·XᵀΩX)·A.
  std::vector<double> sa(p * p);
  for (size_t i = 0; i < p * p; ++i) sa[i] = noise.s2 * a[i];
  const std::vector<double> left = lapack::mm(lapack::View{sa, p, p, false}, lapack::View{xox, p, p, false});
  const std::vector<double> cov = lapack::mm(lapack::View{left, p, p, false}, lapack::View{a, p, p, false});

  // 14. (m, b) of every stint: V = (G·Cov)·Gᵀ.
  const size_t s = keys.size();
  std::vector<double> g(2 * s * p, 0.0);
  for (size_t i = 0; i < s; ++i) {
    std::vector<double> ages;
    for (const auto& row : by_stint[group_at.at(keys[i])].second) ages.push_back(static_cast<double>(*row.tyre_age));
    const size_t b = slope_col(keys[i]);
    g[2 * i * p + col_a.at(keys[i])] = 1.0;
    g[2 * i * p + b] = pymath::fmean(ages);
    g[(2 * i + 1) * p + b] = 1.0;
  }
  const std::vector<double> gc = lapack::mm(lapack::View{g, 2 * s, p, false}, lapack::View{cov, p, p, false});
  StintCov out;
  out.v = lapack::mm(lapack::View{gc, 2 * s, p, false}, lapack::View{g, p, 2 * s, true});
  out.keys = std::move(keys);
  out.rho = noise.rho;
  out.s2 = noise.s2;
  return out;
}

}  // namespace kvt::strategy
